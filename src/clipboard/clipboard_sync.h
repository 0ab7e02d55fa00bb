#pragma once
// The process-wide clipboard sync switch (persisted in clipboard_sync.json) and the echo state that
// change detection and the application of peer content share.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

struct EchoState {
  std::atomic<bool> sync_enabled{false};
  base::PoisonableMutex<std::optional<uint64_t>> last_text_fingerprint;
  base::PoisonableMutex<std::optional<uint64_t>> last_image_fingerprint;
  std::atomic<uint64_t> last_seen_sequence{0};
  std::atomic<uint64_t> last_written_sequence{0};
  base::PoisonableMutex<std::optional<base::Instant>> last_remote_image_apply;
  // The fingerprint of a peer's text that this computer wrote, for as long as no other content has
  // been detected here (and no peer image written): the clipboard still holds the peer's text.
  base::PoisonableMutex<std::optional<uint64_t>> peer_text_fingerprint;
};

EchoState& echo_state();

bool clipboard_sync_enabled();
// Reads the stored switch from `app_data_dir` and remembers the file (the first call wins).
void restore_clipboard_sync(const std::filesystem::path& app_data_dir);
// Sets the switch; turning it on forgets what was sent or received so the current content is
// offered again. Stores and logs the value. When the file cannot be written: turning off still
// holds for this run ("ERR_SETTING_UNTIL_RESTART: ..."), turning on does not take effect
// ("ERR_SETTING_NOT_SAVED: ...").
base::Status set_clipboard_sync_body(bool enabled);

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
