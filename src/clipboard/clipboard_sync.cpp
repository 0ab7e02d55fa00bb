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
    if (enabled) forget_local_detections(state);
    clipboard_log(std::string("clipboard sync set to: ") + value);
  });
  if (!stored) clipboard_log(std::string("clipboard sync ") + value + " not saved: " + stored.error());
  return stored;
}

void forget_local_detections(EchoState& state) {
  std::optional<HeldContent> held;
  if (auto guard = state.held.lock()) held = **guard;
  const bool peer_text = held && held->from_peer && !held->key.image;
  const bool peer_image = held && held->from_peer && held->key.image;
  store_fingerprint(state.last_text_fingerprint, peer_text ? std::optional(held->key.fingerprint) : std::nullopt);
  store_fingerprint(state.last_image_fingerprint, peer_image ? std::optional(held->key.fingerprint) : std::nullopt);
  // last_written_sequence stays: while the clipboard still holds the peer's write, it is recognised.
  state.last_seen_sequence.store(0, std::memory_order_relaxed);
}

void note_session_live(EchoState& state, const std::string& device_id) {
  if (device_id.empty()) return;
  auto guard = state.exchanged.lock();
  if (!guard) return;
  auto& peer = (**guard)[device_id];
  peer.repeat = peer.last_received ? peer.last : std::nullopt;
}

bool offer_needed(EchoState& state, const std::string& device_id, const std::shared_ptr<const void>& connection,
                  const ContentKey& key) {
  if (device_id.empty()) return true;
  auto guard = state.exchanged.lock();
  if (!guard) return true;
  auto& peer = (**guard)[device_id];
  // The weak pointer keeps its owner's identity even once the connection is gone.
  const bool same_connection = connection && !peer.sent_over.owner_before(connection) && !connection.owner_before(peer.sent_over);
  if (peer.last == key && !peer.last_received && same_connection) return false;
  peer.last = key;
  peer.last_received = false;
  peer.sent_over = connection;
  return true;
}

bool take_repeat_offer(EchoState& state, const std::string& device_id, const ContentKey& key) {
  if (device_id.empty()) return false;
  auto guard = state.exchanged.lock();
  if (!guard) return false;
  auto it = (**guard).find(device_id);
  if (it == (**guard).end() || !it->second.repeat) return false;
  // Kept until the device offers something else: a crossing session may bring the same offer twice.
  if (it->second.repeat == key) return true;
  it->second.repeat.reset();
  return false;
}

void note_received(EchoState& state, const std::string& device_id, const ContentKey& key) {
  if (auto guard = state.held.lock()) **guard = HeldContent{key, true};
  if (device_id.empty()) return;
  if (auto guard = state.exchanged.lock()) {
    auto& peer = (**guard)[device_id];
    peer.last = key;
    peer.last_received = true;
    peer.sent_over.reset();
  }
}

std::optional<ContentKey> change_key(const LocalClipboardChange& change) {
  if (auto* text = std::get_if<TextChange>(&change)) return ContentKey{false, text_fingerprint(text->text)};
  if (auto* image = std::get_if<ImageChange>(&change)) return ContentKey{true, image->fingerprint};
  return std::nullopt;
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
  state.held.lock_ignoring_poison()->reset();
  state.held.clear_poison();
  state.exchanged.lock_ignoring_poison()->clear();
  state.exchanged.clear_poison();
  state.pending_offer.lock_ignoring_poison()->reset();
  state.pending_offer.clear_poison();
  state.last_seen_sequence.store(0);
  state.last_written_sequence.store(0);
  g_clock.store(nullptr);
  std::lock_guard lock(g_path_mutex);
  g_path.reset();
}

}  // namespace danvelo::clipboard
