#include "clipboard/clipboard_sync.h"

#include <mutex>

#include "clipboard/siphash.h"
#include "diagnostics/log.h"
#include "platform/files.h"

namespace danvelo::clipboard {
namespace {

std::mutex g_path_mutex;
std::optional<std::filesystem::path> g_path;
std::atomic<const base::Clock*> g_clock{nullptr};
std::mutex g_observer_mutex;
std::function<void(const std::string&)> g_observer;

}  // namespace

EchoState& echo_state() {
  static EchoState* state = new EchoState();
  return *state;
}

bool clipboard_sync_enabled() { return echo_state().sync_enabled.load(std::memory_order_relaxed); }

void store_fingerprint(base::PoisonableMutex<std::optional<uint64_t>>& cell, std::optional<uint64_t> value) {
  auto guard = cell.lock();
  if (guard) **guard = value;
}

void restore_clipboard_sync(const std::filesystem::path& app_data_dir) {
  auto path = app_data_dir / kClipboardSyncFile;
  platform::remove_write_leftovers(path);
  if (auto stored = platform::read_bool_file(path)) {
    echo_state().sync_enabled.store(*stored, std::memory_order_relaxed);
    clipboard_log(std::string("restored clipboard sync state from disk: ") + (*stored ? "true" : "false"));
  }
  std::lock_guard lock(g_path_mutex);
  if (!g_path) g_path = path;
}

base::Status set_clipboard_sync_body(bool enabled) {
  std::filesystem::path path;
  {
    std::lock_guard lock(g_path_mutex);
    if (g_path) path = *g_path;
  }
  const char* value = enabled ? "true" : "false";
  // Turning sync off is the safe side: it holds at once, also when it cannot be stored.
  auto stored = platform::store_switch(path, enabled, false, [&] {
    auto& state = echo_state();
    state.sync_enabled.store(enabled, std::memory_order_relaxed);
    if (enabled) {
      store_fingerprint(state.last_text_fingerprint, std::nullopt);
      store_fingerprint(state.last_image_fingerprint, std::nullopt);
      state.last_seen_sequence.store(0, std::memory_order_relaxed);
      state.last_written_sequence.store(0, std::memory_order_relaxed);
    }
    clipboard_log(std::string("clipboard sync set to: ") + value);
  });
  if (!stored) clipboard_log(std::string("clipboard sync ") + value + " not saved: " + stored.error());
  return stored;
}

uint64_t text_fingerprint(std::string_view text) {
  SipHasher h(1, 3, {});
  h.update({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  h.update_byte(0xFF);
  return h.finish();
}

uint64_t image_fingerprint(uint32_t width, uint32_t height, std::span<const uint8_t> rgba) {
  SipHasher h(1, 3, {});
  h.update_u64_le(width);
  h.update_u64_le(height);
  h.update_u64_le(rgba.size());
  h.update(rgba);
  return h.finish();
}

const base::Clock& clipboard_clock() {
  const base::Clock* clock = g_clock.load();
  return clock ? *clock : base::system_clock();
}

void set_clipboard_clock_for_test(const base::Clock* clock) { g_clock.store(clock); }

void clipboard_log(std::string message) {
  {
    std::lock_guard lock(g_observer_mutex);
    if (g_observer) g_observer(message);
  }
  diagnostics::log_line(kClipboardLogTarget, std::move(message));
}

void set_clipboard_log_observer_for_test(std::function<void(const std::string&)> observer) {
  std::lock_guard lock(g_observer_mutex);
  g_observer = std::move(observer);
}

void reset_clipboard_state_for_test() {
  auto& state = echo_state();
  state.sync_enabled.store(false);
  // Poisoned cells are healed here.
  state.last_text_fingerprint.lock_ignoring_poison()->reset();
  state.last_text_fingerprint.clear_poison();
  state.last_image_fingerprint.lock_ignoring_poison()->reset();
  state.last_image_fingerprint.clear_poison();
  state.last_remote_image_apply.lock_ignoring_poison()->reset();
  state.last_remote_image_apply.clear_poison();
  state.peer_text_fingerprint.lock_ignoring_poison()->reset();
  state.peer_text_fingerprint.clear_poison();
  state.last_seen_sequence.store(0);
  state.last_written_sequence.store(0);
  g_clock.store(nullptr);
  std::lock_guard lock(g_path_mutex);
  g_path.reset();
}

}  // namespace danvelo::clipboard
