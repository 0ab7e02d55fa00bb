#include "clipboard/clipboard_sync.h"

#include <map>
#include <utility>
#include <mutex>

#include <fmt/format.h>

#include "base/json.h"
#include "clipboard/siphash.h"
#include "clipboard/watcher.h"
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

std::unique_lock<std::mutex> lock_look(EchoState& state) {
  std::unique_lock lock(state.look, std::try_to_lock);
  if (lock.owns_lock()) return lock;
  state.look_waiters.fetch_add(1);
  lock.lock();
  state.look_waiters.fetch_sub(1);
  return lock;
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
  if (!g_path) {
    g_path = path;
    restore_clipboard_peers(echo_state(), app_data_dir / kClipboardPeersFile);
  }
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
  store_fingerprint(state.last_text_fingerprint, std::nullopt);
  store_fingerprint(state.last_image_fingerprint, std::nullopt);
  // last_written_sequence stays: while the clipboard still holds the peer's write, it is recognised.
  state.last_seen_sequence.store(0, std::memory_order_relaxed);
}

namespace {

std::mutex g_peers_file_mutex;

// The weak pointer keeps its owner's identity even once the connection is gone.
bool same_connection(const std::weak_ptr<const void>& sent, const std::shared_ptr<const void>& connection) {
  return !sent.owner_before(connection) && !connection.owner_before(sent);
}

std::optional<HeldContent> held_now(EchoState& state) {
  auto guard = state.held.lock();
  if (!guard) return std::nullopt;
  return **guard;
}

// Writes the peers' `synced` fingerprints, when they are kept; a failure is logged and the memory
// holds for this run. Runs on the state's writer.
void write_peers(EchoState& state) {
  std::optional<std::filesystem::path> path;
  if (auto guard = state.peers_path.lock()) path = **guard;
  if (!path) return;
  std::lock_guard file_lock(g_peers_file_mutex);
  std::unordered_map<std::string, ContentKey> synced;
  if (auto guard = state.peers.lock()) {
    for (const auto& [device, peer] : **guard)
      if (!device.empty() && peer.synced) synced.emplace(device, *peer.synced);
  }
  if (auto written = platform::write_file_atomic(*path, clipboard_peers_json(synced)); !written)
    clipboard_log(fmt::format("event=clipboard_peers_store_failed error={}", written.error()));
}

void set_synced(EchoState& state, const std::string& device_id, const ContentKey& key) {
  bool changed = false;
  if (auto guard = state.peers.lock()) {
    auto& peer = (**guard)[device_id];
    changed = peer.synced != key;
    if (changed) peer.synced_before = std::exchange(peer.synced, key);
  }
  if (changed && !device_id.empty() && state.peers_writer) state.peers_writer->request();
}

}  // namespace

base::Result<std::unordered_map<std::string, ContentKey>> parse_clipboard_peers(std::string_view text) {
  auto parsed = base::json::parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  const auto& root = *parsed;
  if (!root.is_object()) return base::fail("ERR_CLIPBOARD_PEERS_INVALID: expected an object");
  std::unordered_map<std::string, ContentKey> out;
  auto it = root.find("peers");
  if (it == root.end()) return out;
  if (!it->is_object()) return base::fail("ERR_CLIPBOARD_PEERS_INVALID: peers must be an object");
  for (const auto& [device, entry] : it->items()) {
    if (device.empty() || !entry.is_object()) return base::fail("ERR_CLIPBOARD_PEERS_INVALID: bad entry for \"" + device + "\"");
    auto kind = entry.find("kind");
    auto fingerprint = entry.find("fingerprint");
    if (kind == entry.end() || !kind->is_string() || (*kind != "text" && *kind != "image"))
      return base::fail("ERR_CLIPBOARD_PEERS_INVALID: bad kind for \"" + device + "\"");
    if (fingerprint == entry.end() || !fingerprint->is_string())
      return base::fail("ERR_CLIPBOARD_PEERS_INVALID: bad fingerprint for \"" + device + "\"");
    const auto hex = fingerprint->get<std::string>();
    uint64_t value = 0;
    bool valid = hex.size() == 16;
    for (char c : hex) {
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) valid = false;
      value = value << 4 | static_cast<uint64_t>(digit < 0 ? 0 : digit);
    }
    if (!valid) return base::fail("ERR_CLIPBOARD_PEERS_INVALID: bad fingerprint for \"" + device + "\"");
    out.emplace(device, ContentKey{*kind == "image", value});
  }
  return out;
}

std::string clipboard_peers_json(const std::unordered_map<std::string, ContentKey>& synced) {
  std::map<std::string, ContentKey> sorted(synced.begin(), synced.end());
  base::json::Value peers = base::json::Value::object();
  for (const auto& [device, key] : sorted)
    peers[device] = {{"kind", key.image ? "image" : "text"}, {"fingerprint", fmt::format("{:016x}", key.fingerprint)}};
  return base::json::dump_compact(base::json::Value{{"peers", std::move(peers)}});
}

void restore_clipboard_peers(EchoState& state, const std::filesystem::path& path) {
  platform::remove_write_leftovers(path);
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    auto text = platform::read_file(path);
    auto synced = text ? parse_clipboard_peers(*text) : std::unexpected(text.error());
    if (synced) {
      if (auto guard = state.peers.lock())
        for (const auto& [device, key] : *synced) (**guard)[device].synced = key;
    } else {
      // Kept for a look by hand, each damaged file under a name of its own; the memory starts empty.
      auto aside = platform::set_aside(path, "damaged", clipboard_clock().unix_millis());
      if (aside) {
        clipboard_log(fmt::format("event=clipboard_peers_damaged moved_to={} error={}", aside->filename().string(), synced.error()));
      } else {
        clipboard_log(fmt::format("event=clipboard_peers_damaged moved_to=none rename_error={} error={}", aside.error(), synced.error()));
      }
    }
  }
  if (auto guard = state.peers_path.lock()) **guard = path;
  if (!state.peers_writer) state.peers_writer = std::make_unique<SpacedWriter>([&state] { write_peers(state); }, kPeersStoreSpacing);
}

void flush_clipboard_peers(EchoState& state) {
  if (state.peers_writer) state.peers_writer->flush();
}

std::vector<std::shared_ptr<const OfferContent>> take_offers(EchoState& state, const std::string& device_id,
                                                             const std::shared_ptr<const void>& connection) {
  std::vector<std::shared_ptr<const OfferContent>> out;
  const auto held = held_now(state);
  auto guard = state.peers.lock();
  if (!guard) return out;
  auto& peer = (**guard)[device_id];
  auto offered_here = [&](const ContentKey& key) { return peer.offered == key && same_connection(peer.offered_on, connection); };
  // A displaced copy that already went out on this session is judged there: sent again, it would
  // count as insisted on.
  if (peer.displaced && !same_connection(peer.displaced_on, connection)) {
    if (!offered_here(peer.displaced->key)) out.push_back(peer.displaced);
    peer.displaced_on = connection;
  }
  // A re-copy the device cannot tell from its older one goes out twice: the second is insisted on.
  if (held && held->content) {
    const bool copied_here = held->from.empty();
    int copies = 0;
    if (peer.insist && copied_here) {
      copies = offered_here(held->key) ? 1 : 2;
    } else if (held->key != peer.synced && !offered_here(held->key)) {
      copies = copied_here && peer.recopy ? 2 : 1;
    }
    out.insert(out.end(), copies, held->content);
  }
  peer.insist = false;
  if (!out.empty() && held && out.back() == held->content) {
    peer.offered = held->key;
    peer.offered_on = connection;
  }
  return out;
}

void offer_arrived(EchoState& state, const std::string& device_id, const ContentKey& key) {
  const auto held = held_now(state);
  if (auto guard = state.peers.lock()) {
    auto& peer = (**guard)[device_id];
    if (peer.displaced && peer.displaced->key == key) peer.displaced.reset();
  }
  // Held here no longer: what is held here now goes to the device in its turn.
  const bool synced = held && held->key == key;
  if (synced) set_synced(state, device_id, key);
  clipboard_log(fmt::format("event=clipboard_offer_read device={} kind={} hash={:016x} synced={}", device_id, key.image ? "image" : "text",
                            key.fingerprint, synced));
}

OfferVerdict judge_offer(EchoState& state, const std::string& device_id, const ContentKey& key) {
  const auto held = held_now(state);
  if (held && held->key == key) {
    set_synced(state, device_id, key);
    return OfferVerdict::AlreadyHeld;
  }
  auto guard = state.peers.lock();
  if (!guard || !held) return OfferVerdict::Write;
  auto& peer = (**guard)[device_id];
  // Offered again after the device read what is held here (its answer made that `synced`).
  if (peer.rejected == key && peer.synced == held->key) return OfferVerdict::Write;
  const bool copied_here = held->from.empty();
  if (copied_here ? peer.older == key : peer.synced == key) {
    peer.rejected = key;
    if (copied_here && peer.recopy) peer.insist = true;
    return OfferVerdict::EchoOfOlder;
  }
  return OfferVerdict::Write;
}

const char* verdict_reason(OfferVerdict verdict) {
  switch (verdict) {
    case OfferVerdict::AlreadyHeld: return "already_held";
    case OfferVerdict::EchoOfOlder: return "echo_of_older";
    case OfferVerdict::Write: break;
  }
  return "write";
}

void note_before_write(EchoState& state, const std::string& device_id) {
  const auto held = held_now(state);
  if (!held || !held->from.empty() || !held->content) return;
  if (auto guard = state.peers.lock()) {
    auto& peer = (**guard)[device_id];
    if (held->key == peer.synced) return;
    peer.displaced = held->content;
    peer.displaced_on.reset();
  }
  wake_clipboard_watchers();  // the kept copy goes to the device
}

namespace {

// The clipboard now holds `content`: every peer is offered it in its turn, also those that were
// offered the same content before something else came in between.
void hold(EchoState& state, const std::string& from, std::shared_ptr<const OfferContent> content) {
  const ContentKey key = content->key;
  if (auto guard = state.held.lock()) **guard = HeldContent{key, from, std::move(content)};
  if (auto guard = state.peers.lock())
    for (auto& [device, peer] : **guard) {
      peer.offered.reset();
      peer.insist = false;
      // A copy made here is newer than all the device was known to hold.
      peer.older = from.empty() ? peer.synced : std::nullopt;
      peer.recopy = from.empty() && peer.synced_before == key && peer.synced != key;
    }
}

}  // namespace

void note_received(EchoState& state, const std::string& device_id, std::shared_ptr<const OfferContent> content) {
  const ContentKey key = content->key;
  hold(state, device_id, std::move(content));
  set_synced(state, device_id, key);
}

void note_detected(EchoState& state, std::shared_ptr<const OfferContent> content) { hold(state, {}, std::move(content)); }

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
  state.peers_writer.reset();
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
  state.peers.lock_ignoring_poison()->clear();
  state.peers.clear_poison();
  state.peers_path.lock_ignoring_poison()->reset();
  state.peers_path.clear_poison();
  state.last_seen_sequence.store(0);
  state.image_look_deferred_to.store(0);
  state.last_written_sequence.store(0);
  g_clock.store(nullptr);
  std::lock_guard lock(g_path_mutex);
  g_path.reset();
}

}  // namespace danvelo::clipboard
