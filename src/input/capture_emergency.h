#pragma once
// The triple-Escape emergency release and the release of held modifier keys.
#include <array>
#include <chrono>
#include <cstdint>

namespace danvelo::input {

inline constexpr const char* kEmergencyStopCode = "ERR_USER_EMERGENCY_STOP";
// The longest gap between two counted Escape presses of one series.
inline constexpr std::chrono::nanoseconds kEscapeSeriesGap{2'500'000'000};

// Ctrl, left Ctrl, right Ctrl, Shift, Alt, left Alt, right Alt, left Windows, right Windows.
inline constexpr std::array<uint8_t, 9> kReleasedModifierKeys = {0x11, 0xA2, 0xA3, 0x10, 0x12, 0xA4, 0xA5, 0x5B, 0x5C};

// One tagged key-up per modifier key of the list, in order.
void release_modifier_keys();

// Counts an Escape key event; true when this key-down fired the release (the caller drops it).
// Firing ends both modes, frees the cursor, releases the modifiers, centres the cursor on its
// monitor and reports "ERR_USER_EMERGENCY_STOP" to the sink.
bool detect_emergency_escape(bool pressed);

}  // namespace danvelo::input
