#pragma once
// Conversions between the scan-code and HID encodings of a key, and the scan code to inject for
// a peer's platform. Pure, allocation-free functions.
#include <cstdint>
#include <optional>

#include "input/input_event.h"

namespace danvelo::input {

// Peer platform codes.
inline constexpr uint8_t kPlatformWindows = 0;
inline constexpr uint8_t kPlatformMacos = 1;
inline constexpr uint8_t kPlatformLinux = 2;
inline constexpr uint8_t kPlatformOther = 3;
inline constexpr uint8_t kPlatformUnset = 255;

// HID usages (page 7) the input paths single out.
inline constexpr uint16_t kUsageCapsLock = 0x39;
inline constexpr uint16_t kUsageScrollLock = 0x47;
inline constexpr uint16_t kUsagePause = 0x48;
inline constexpr uint16_t kUsageNumLock = 0x53;

std::optional<HidKey> windows_scan_to_key(uint16_t scan_code, bool extended);
std::optional<WindowsScanKey> key_to_windows_scan(const KeyboardKey& key);
// The HID form keys are compared by (pages 7 and 12 only).
std::optional<HidKey> key_to_hid(const KeyboardKey& key);
std::optional<WindowsScanKey> key_to_injection_scan(const KeyboardKey& key, uint8_t peer_platform);

// True when the key's HID form is keyboard-page `usage`.
bool is_keyboard_usage(const KeyboardKey& key, uint16_t usage);

}  // namespace danvelo::input
