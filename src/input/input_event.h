#pragma once
// The value types of every input path: events, payloads, keys, lock states, buttons.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace danvelo::input {

// A key by its Windows set-1 make code (extended: sent with the 0xE0 prefix).
struct WindowsScanKey {
  uint16_t scan_code = 0;
  bool extended = false;
  auto operator<=>(const WindowsScanKey&) const = default;
};

// A key by its USB HID usage.
struct HidKey {
  uint16_t usage_page = 0;
  uint16_t usage = 0;
  auto operator<=>(const HidKey&) const = default;
};

// Every scan key sorts before every HID key (variant index order).
using KeyboardKey = std::variant<WindowsScanKey, HidKey>;

// "WindowsScan { scan_code: 28, extended: true }", "Hid { usage_page: 7, usage: 4 }".
std::string key_text(const KeyboardKey& key);

struct LockState {
  bool caps_lock = false;
  bool num_lock = false;
  bool scroll_lock = false;
  auto operator<=>(const LockState&) const = default;
};

enum class MouseButton : uint8_t { Left = 0, Right = 1, Middle = 2, Back = 3, Forward = 4 };

const char* mouse_button_name(MouseButton b);  // "left", ...

struct PointerMove {
  int32_t dx = 0;
  int32_t dy = 0;
  bool operator==(const PointerMove&) const = default;
};

struct PointerButton {
  MouseButton button = MouseButton::Left;
  bool pressed = false;
  bool operator==(const PointerButton&) const = default;
};

struct Wheel {
  int16_t horizontal = 0;
  int16_t vertical = 0;
  bool operator==(const Wheel&) const = default;
};

struct Key {
  KeyboardKey key;
  bool pressed = false;
  bool operator==(const Key&) const = default;
};

// A whole state: every key and button held, and the lock state when known.
struct StateSync {
  std::vector<KeyboardKey> pressed_keys;
  std::vector<MouseButton> pressed_buttons;
  std::optional<LockState> locks;
  bool operator==(const StateSync&) const = default;
};

// Variant index = wire index: pointer_move 0, pointer_button 1, wheel 2, key 3, state_sync 4.
using InputPayload = std::variant<PointerMove, PointerButton, Wheel, Key, StateSync>;

struct InputEvent {
  uint64_t sequence = 0;
  uint64_t timestamp_micros = 0;
  InputPayload payload;
  bool operator==(const InputEvent&) const = default;
};

}  // namespace danvelo::input
