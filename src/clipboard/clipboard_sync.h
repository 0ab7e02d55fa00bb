#pragma once
// The process-wide clipboard sync switch (persisted in clipboard_sync.json) and the echo state that
// change detection and the application of peer content share.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/poisonable_mutex.h"
#include "base/result.h"

namespace danvelo::clipboard {

inline constexpr const char* kClipboardSyncFile = "clipboard_sync.json";
inline constexpr std::string_view kClipboardLogTarget = "clipboard";
inline constexpr size_t kMaxClipboardText = 1'048'576;
inline constexpr size_t kMaxClipboardPng = 20'971'520;
inline constexpr uint32_t kMaxClipboardSide = 8192;
// A peer's image may have no more pixels than the largest common screen (7680 x 4320).
inline constexpr uint64_t kMaxRemoteImagePixels = uint64_t{7680} * 4320;

inline bool exceeds_remote_pixels(uint32_t width, uint32_t height) { return uint64_t{width} * height > kMaxRemoteImagePixels; }

// One content, by kind and fingerprint.
struct ContentKey {
  bool image = false;
  uint64_t fingerprint = 0;
  bool operator==(const ContentKey&) const = default;
};

// What the local clipboard holds as far as this program knows: the last content detected here or
// written from a peer.
struct HeldContent {
  ContentKey key;
  bool from_peer = false;
};

// What one look at the local clipboard found.
struct NoChange {
  bool operator==(const NoChange&) const = default;
};
struct TextChange {
  std::string text;
  bool operator==(const TextChange&) const = default;
};
struct ImageChange {
  std::vector<uint8_t> png;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t fingerprint = 0;  // of the pixels
  bool operator==(const ImageChange&) const = default;
};
using LocalClipboardChange = std::variant<NoChange, TextChange, ImageChange>;

// What this computer last exchanged with one peer device, remembered across its sessions.
struct PeerExchange {
  std::optional<ContentKey> last;  // the last content sent to the device or received from it
  bool last_received = false;      // `last` came from the device
  std::weak_ptr<const void> sent_over;  // the connection `last` went out on
  // Set when a session becomes live: what the device gave last, unless something was sent to it
  // since. Until the device offers something else, an offer of this same content is a repeat.
  std::optional<ContentKey> repeat;
};

struct EchoState {
  std::atomic<bool> sync_enabled{false};
  base::PoisonableMutex<std::optional<uint64_t>> last_text_fingerprint;
  base::PoisonableMutex<std::optional<uint64_t>> last_image_fingerprint;
  std::atomic<uint64_t> last_seen_sequence{0};
  std::atomic<uint64_t> last_written_sequence{0};
  base::PoisonableMutex<std::optional<base::Instant>> last_remote_image_apply;
  // What the clipboard holds as detection and the writes of peer content tell.
  base::PoisonableMutex<std::optional<HeldContent>> held;
  base::PoisonableMutex<std::unordered_map<std::string, PeerExchange>> exchanged;  // by device id
  // A local copy found right before a peer's content was written over it, for the watcher to offer.
  base::PoisonableMutex<std::optional<LocalClipboardChange>> pending_offer;
};

EchoState& echo_state();

bool clipboard_sync_enabled();
// Reads the stored switch from `app_data_dir` and remembers the file (the first call wins).
void restore_clipboard_sync(const std::filesystem::path& app_data_dir);
// Sets the switch; turning it on lets detection look at the current content again (see
// forget_local_detections). Stores and logs the value. When the file cannot be written: turning
// off still holds for this run ("ERR_SETTING_UNTIL_RESTART: ..."), turning on does not take effect
// ("ERR_SETTING_NOT_SAVED: ...").
base::Status set_clipboard_sync_body(bool enabled);

// The next detection reports the clipboard's content again when it was copied on this computer;
// content written from a peer stays known and is never reported as local.
void forget_local_detections(EchoState& state);
// A session with `device_id` became live: its first offer is checked against what it gave last.
void note_session_live(EchoState& state, const std::string& device_id);
// Whether `key`, copied on this computer, is to go out to `device_id` over `connection` (the
// session's, which a reconnection replaces): false only when it is what was last sent there over
// that same connection (remembered when true). A peer without a device id always gets it.
bool offer_needed(EchoState& state, const std::string& device_id, const std::shared_ptr<const void>& connection,
                  const ContentKey& key);
// Called for each content that arrives from `device_id`: whether it repeats, under a new session
// and before any other offer of the device there, what the device gave last. Such an offer brings
// nothing new (the device copied nothing since) and is not written.
bool take_repeat_offer(EchoState& state, const std::string& device_id, const ContentKey& key);
// `key` from `device_id` (empty: a peer not remembered) was written to the local clipboard.
void note_received(EchoState& state, const std::string& device_id, const ContentKey& key);
// The key of a detected change; none for NoChange.
std::optional<ContentKey> change_key(const LocalClipboardChange& change);

uint64_t text_fingerprint(std::string_view text);
// Covers the size and every byte of the pixels.
uint64_t image_fingerprint(uint32_t width, uint32_t height, std::span<const uint8_t> rgba);

// Writers of a fingerprint pass a poisoned lock over.
void store_fingerprint(base::PoisonableMutex<std::optional<uint64_t>>& cell, std::optional<uint64_t> value);

// The clock that times the quiet period after a peer's image; the system clock unless replaced.
const base::Clock& clipboard_clock();
void set_clipboard_clock_for_test(const base::Clock* clock);

// One log line under the clipboard target.
void clipboard_log(std::string message);
// Test hooks: every clipboard log line is also handed to `observer`; back to the start state.
void set_clipboard_log_observer_for_test(std::function<void(const std::string&)> observer);
void reset_clipboard_state_for_test();

}  // namespace danvelo::clipboard
