#pragma once
// Synthetic input with Windows semantics: SendInput-style batches of mouse and keyboard
// records carrying an extra-information tag, key-up by virtual key, key and button states and
// the mouse-speed setting.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace danvelo::platform {

// The tag every record the program synthesises carries ("KVAT").
inline constexpr uint32_t kInjectionTag = 0x4B564154;

// Mouse record flags.
inline constexpr uint32_t kMouseMove = 0x0001;
inline constexpr uint32_t kMouseLeftDown = 0x0002;
inline constexpr uint32_t kMouseLeftUp = 0x0004;
inline constexpr uint32_t kMouseRightDown = 0x0008;
inline constexpr uint32_t kMouseRightUp = 0x0010;
inline constexpr uint32_t kMouseMiddleDown = 0x0020;
inline constexpr uint32_t kMouseMiddleUp = 0x0040;
inline constexpr uint32_t kMouseXDown = 0x0080;  // mouse_data 1 first, 2 second extra button
inline constexpr uint32_t kMouseXUp = 0x0100;
inline constexpr uint32_t kMouseWheel = 0x0800;   // mouse_data: signed amount, 120 per notch
inline constexpr uint32_t kMouseHWheel = 0x1000;
inline constexpr uint32_t kMouseVirtualDesk = 0x4000;
inline constexpr uint32_t kMouseAbsolute = 0x8000;  // dx, dy normalised 0..65535

// Keyboard record flags.
inline constexpr uint32_t kKeyExtended = 0x0001;
inline constexpr uint32_t kKeyUp = 0x0002;
inline constexpr uint32_t kKeyScanCode = 0x0008;

// Virtual keys the input paths name.
inline constexpr uint8_t kVkLeftButton = 0x01;
inline constexpr uint8_t kVkRightButton = 0x02;
inline constexpr uint8_t kVkMiddleButton = 0x04;
inline constexpr uint8_t kVkPause = 0x13;
inline constexpr uint8_t kVkCapital = 0x14;
inline constexpr uint8_t kVkNumLock = 0x90;
inline constexpr uint8_t kVkScroll = 0x91;

struct MouseInput {
  int32_t dx = 0;
  int32_t dy = 0;
  uint32_t mouse_data = 0;
  uint32_t flags = 0;
  uint32_t time = 0;
  uint64_t extra_info = 0;
  bool operator==(const MouseInput&) const = default;
};

struct KeyboardInput {
  uint16_t vk = 0;
  uint16_t scan = 0;
  uint32_t flags = 0;
  uint32_t time = 0;
  uint64_t extra_info = 0;
  bool operator==(const KeyboardInput&) const = default;
};

using InputRecord = std::variant<MouseInput, KeyboardInput>;

class InputInjection {
 public:
  virtual ~InputInjection() = default;
  // Sends the records in order and returns how many were accepted; the rest were dropped.
  virtual uint32_t send_input(std::span<const InputRecord> records) = 0;
  // The calling thread's last error code after a send that was not fully accepted.
  virtual uint32_t last_error() const = 0;
  // One key event by virtual key (flags: kKeyUp, kKeyExtended).
  virtual void keybd_event(uint8_t vk, uint8_t scan, uint32_t flags, uint64_t extra_info) = 0;
  // Bit 0: the key is toggled on (lock keys); bit 15: the key is down.
  virtual int16_t key_state(uint8_t vk) = 0;
  // Whether the key or button is down right now.
  virtual bool async_key_down(uint8_t vk) = 0;
  // The mouse-speed setting (1..20 when valid); nullopt when it cannot be read.
  virtual std::optional<uint32_t> mouse_speed() = 0;
  // Releases every key and button that the device synthetic input comes from still holds down
  // (left there by a run that ended without releasing them), never those of other devices, and
  // names what it released.
  virtual std::vector<std::string> release_held_input() { return {}; }
};

}  // namespace danvelo::platform
