#pragma once
// The process-wide clipboard sync switch (persisted in clipboard_sync.json) and the echo state that
// change detection and the application of peer content share.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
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
#include "clipboard/spaced_writer.h"

namespace danvelo::clipboard {

inline constexpr const char* kClipboardSyncFile = "clipboard_sync.json";
inline constexpr const char* kClipboardPeersFile = "clipboard_peers.json";
inline constexpr std::string_view kClipboardLogTarget = "clipboard";
inline constexpr size_t kMaxClipboardText = 1'048'576;
inline constexpr std::chrono::milliseconds kPeersStoreSpacing{250};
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

// Content as it is offered to peers: a text, or an image as PNG with its size.
struct OfferContent {
  ContentKey key;
  std::string text;
  std::shared_ptr<const std::vector<uint8_t>> png;
  uint32_t width = 0;
  uint32_t height = 0;
};

// What the local clipboard holds as far as this program knows: the last content detected here or
// written from a peer.
struct HeldContent {
  ContentKey key;
  std::string from;  // the peer device it was written from; empty: copied here
  std::shared_ptr<const OfferContent> content;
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

// What this computer knows of one peer device, across its sessions.
struct PeerMemory {
  // The content both are known to hold: written here from the device, offered by it while held
  // here, or sent to it and answered while still held here. Persisted.
  std::optional<ContentKey> synced;
  // What `synced` was before its last change.
  std::optional<ContentKey> synced_before;
  // While a copy made here is held: what `synced` was when it was made, so older than it. A
  // re-copy (`recopy`) equals what the device had from here before that: the device cannot tell
  // it from the older one, so it is insisted on.
  std::optional<ContentKey> older;
  bool recopy = false;
  // An offer of the device on its current session judged an echo of older content.
  std::optional<ContentKey> rejected;
  // The held copy goes to the device once more (twice when not yet offered on the session), once
  // the device's own offer was read here: offered again after that, it is known as insisted on.
  bool insist = false;
  // What went out to the device last, over `offered_on` (the session's connection).
  std::optional<ContentKey> offered;
  std::weak_ptr<const void> offered_on;
  // A copy made here that a write from the device replaced before the device had it: offered to
  // it until it answers (both copied while apart: each ends with the other's copy).
  std::shared_ptr<const OfferContent> displaced;
  std::weak_ptr<const void> displaced_on;
};

struct EchoState {
  std::atomic<bool> sync_enabled{false};
  base::PoisonableMutex<std::optional<uint64_t>> last_text_fingerprint;
  base::PoisonableMutex<std::optional<uint64_t>> last_image_fingerprint;
  std::atomic<uint64_t> last_seen_sequence{0};
  std::atomic<uint64_t> last_written_sequence{0};
  base::PoisonableMutex<std::optional<base::Instant>> last_remote_image_apply;
  // When a change went unread for an image during the quiet time: the time it ends (the clock's
  // nanoseconds), 0 when none.
  std::atomic<int64_t> image_look_deferred_to{0};
  // One look at the clipboard at a time, from taking its change as seen to noting what it holds;
  // a peer's content is judged and written under it too (lock_look). Lock order: look -> held.
  std::mutex look;
  // How many wait for a look in progress (so a test can tell an offer is waiting for one).
  std::atomic<int> look_waiters{0};
  // What the clipboard holds as detection and the writes of peer content tell.
  base::PoisonableMutex<std::optional<HeldContent>> held;
  // By device id. Lock order: held -> peers.
  base::PoisonableMutex<std::unordered_map<std::string, PeerMemory>> peers;
  // Where the peers' `synced` fingerprints are kept; none: not kept.
  base::PoisonableMutex<std::optional<std::filesystem::path>> peers_path;
  // Writes them there, the newest state at most every kPeersStoreSpacing; last, so that it is
  // gone (and has written what was pending) before what it reads.
  std::unique_ptr<SpacedWriter> peers_writer;
};

EchoState& echo_state();
// The look lock of `state`, waited for when another look is in progress.
std::unique_lock<std::mutex> lock_look(EchoState& state);

bool clipboard_sync_enabled();
// Reads the stored switch and the peers' fingerprints from `app_data_dir` and remembers the files
// (the first call wins).
void restore_clipboard_sync(const std::filesystem::path& app_data_dir);
// Sets the switch; turning it on lets detection look at the current content again. Stores and logs
// the value. When the file cannot be written: turning off still holds for this run
// ("ERR_SETTING_UNTIL_RESTART: ..."), turning on does not take effect ("ERR_SETTING_NOT_SAVED: ...").
base::Status set_clipboard_sync_body(bool enabled);
// The next detection reports the clipboard's content again.
void forget_local_detections(EchoState& state);

// The peers' fingerprints in `path` (clipboard_peers.json): loaded into `state` and kept there from
// now on, written whole (atomically) at most every kPeersStoreSpacing with the newest state. A damaged or unreadable file is moved aside ("{path}.damaged-{unix ms}", never over an
// earlier one; where the rename fails it stays and the log says so) and the memory starts empty.
void restore_clipboard_peers(EchoState& state, const std::filesystem::path& path);
// Returns once the fingerprints changed so far are written (at the program's end).
void flush_clipboard_peers(EchoState& state = echo_state());
// {"peers": {device id: {"kind": "text"|"image", "fingerprint": 16 hex digits}}}.
base::Result<std::unordered_map<std::string, ContentKey>> parse_clipboard_peers(std::string_view text);
std::string clipboard_peers_json(const std::unordered_map<std::string, ContentKey>& synced);

// What to send to `device_id` over `connection` now: a displaced copy of its own not yet offered
// on this connection, then the held content when it differs from the device's `synced` and did
// not already go out over this connection, or is insisted on. Each is marked as sent there.
std::vector<std::shared_ptr<const OfferContent>> take_offers(EchoState& state, const std::string& device_id,
                                                             const std::shared_ptr<const void>& connection);
// The device answered after reading the offer of `key`: it holds it now, so it is `synced` while it
// is still held here.
void offer_arrived(EchoState& state, const std::string& device_id, const ContentKey& key);

// What an offer from a peer comes to, judged against what is held here (looked at first): a copy
// made here is newer than anything received before it, whatever its content, so an offer equal to
// what the device was known to hold when the copy was made is an echo of older content; unless
// the device insists on it: offers it again on the same session after it read the copy held here.
enum class OfferVerdict {
  Write,        // new: written here
  AlreadyHeld,  // equal to what is held here: nothing written
  EchoOfOlder,  // older than what is held here (see above): nothing written; a re-copy held here is insisted on
};
OfferVerdict judge_offer(EchoState& state, const std::string& device_id, const ContentKey& key);
const char* verdict_reason(OfferVerdict verdict);
// Right before `content` from `device_id` is written: a copy made here that the device does not
// have is kept for it (displaced).
void note_before_write(EchoState& state, const std::string& device_id);
// `content` from `device_id` was written to the local clipboard.
void note_received(EchoState& state, const std::string& device_id, std::shared_ptr<const OfferContent> content);
// A copy detected here.
void note_detected(EchoState& state, std::shared_ptr<const OfferContent> content);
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
