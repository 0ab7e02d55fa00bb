#pragma once
// Input capture with Windows semantics: a capture thread with its own message loop, low-level
// keyboard and mouse hooks that see each event (and may swallow it), raw-input reports, and the
// suppression and confinement state the backend enforces while local input is taken away.
//
// Threading: a CaptureLoop is created on the capture thread and used only there (hooks run
// inside get_message on that thread). post_quit, suppression_changed and confinement_changed
// may be called from any thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/result.h"
#include "platform/cursor.h"

namespace danvelo::platform {

// Keyboard hook messages.
inline constexpr uint32_t kWmKeyDown = 0x0100;
inline constexpr uint32_t kWmKeyUp = 0x0101;
inline constexpr uint32_t kWmSysKeyDown = 0x0104;
inline constexpr uint32_t kWmSysKeyUp = 0x0105;
// Mouse hook messages.
inline constexpr uint32_t kWmMouseMove = 0x0200;
inline constexpr uint32_t kWmLButtonDown = 0x0201;
inline constexpr uint32_t kWmLButtonUp = 0x0202;
inline constexpr uint32_t kWmRButtonDown = 0x0204;
inline constexpr uint32_t kWmRButtonUp = 0x0205;
inline constexpr uint32_t kWmMButtonDown = 0x0207;
inline constexpr uint32_t kWmMButtonUp = 0x0208;
inline constexpr uint32_t kWmMouseWheel = 0x020A;
inline constexpr uint32_t kWmXButtonDown = 0x020B;
inline constexpr uint32_t kWmXButtonUp = 0x020C;
inline constexpr uint32_t kWmMouseHWheel = 0x020E;

// Keyboard hook flags.
inline constexpr uint32_t kLlkhfExtended = 0x01;
inline constexpr uint32_t kLlkhfInjected = 0x10;
inline constexpr uint32_t kLlkhfUp = 0x80;
// Mouse hook flags.
inline constexpr uint32_t kLlmhfInjected = 0x01;

struct KeyboardHookEvent {
  uint32_t message = kWmKeyDown;
  uint32_t vk_code = 0;
  uint32_t scan_code = 0;
  uint32_t flags = 0;
  uint64_t extra_info = 0;
  bool operator==(const KeyboardHookEvent&) const = default;
};

struct MouseHookEvent {
  uint32_t message = kWmMouseMove;
  PixelPoint pt;
  uint32_t mouse_data = 0;
  uint32_t flags = 0;
  uint64_t extra_info = 0;
  bool operator==(const MouseHookEvent&) const = default;
};

enum class HookVerdict : uint8_t { Pass, Swallow };

// Raw keyboard report flags.
inline constexpr uint16_t kRiKeyBreak = 0x0001;
inline constexpr uint16_t kRiKeyE0 = 0x0002;
inline constexpr uint16_t kRiKeyE1 = 0x0004;
// Raw mouse report flags.
inline constexpr uint16_t kMouseMoveAbsolute = 0x0001;
// Raw mouse button flags.
inline constexpr uint16_t kRiMouseLeftDown = 0x0001;
inline constexpr uint16_t kRiMouseLeftUp = 0x0002;
inline constexpr uint16_t kRiMouseRightDown = 0x0004;
inline constexpr uint16_t kRiMouseRightUp = 0x0008;
inline constexpr uint16_t kRiMouseMiddleDown = 0x0010;
inline constexpr uint16_t kRiMouseMiddleUp = 0x0020;
inline constexpr uint16_t kRiMouseButton4Down = 0x0040;
inline constexpr uint16_t kRiMouseButton4Up = 0x0080;
inline constexpr uint16_t kRiMouseButton5Down = 0x0100;
inline constexpr uint16_t kRiMouseButton5Up = 0x0200;
inline constexpr uint16_t kRiMouseWheel = 0x0400;
inline constexpr uint16_t kRiMouseHWheel = 0x0800;

struct RawKeyboardReport {
  uint16_t make_code = 0;
  uint16_t flags = 0;
  uint16_t vkey = 0;
  uint32_t extra_information = 0;
  bool operator==(const RawKeyboardReport&) const = default;
};

struct RawMouseReport {
  uint16_t flags = 0;
  uint16_t button_flags = 0;
  uint16_t button_data = 0;  // the wheel amount as a signed 16-bit value
  int32_t last_x = 0;
  int32_t last_y = 0;
  uint32_t extra_information = 0;
  bool operator==(const RawMouseReport&) const = default;
};

// A report of another device type.
struct RawOtherReport {
  bool operator==(const RawOtherReport&) const = default;
};

using RawInputReport = std::variant<RawMouseReport, RawKeyboardReport, RawOtherReport>;

// The hook procedures; called on the capture thread from inside CaptureLoop::get_message.
class CaptureHooks {
 public:
  virtual ~CaptureHooks() = default;
  virtual HookVerdict keyboard_hook(const KeyboardHookEvent& event) = 0;
  virtual HookVerdict mouse_hook(const MouseHookEvent& event) = 0;
  // The backend could not withhold local input as asked (the system error text).
  virtual void suppression_failed(const std::string& error) = 0;
};

struct LoopMessage {
  enum class Kind : uint8_t { Quit, Failed, RawInput, Other };
  Kind kind = Kind::Other;
  std::string error;       // Failed: the system error text
  uint64_t raw_input = 0;  // RawInput: the handle read_raw_input takes
};

// One capture thread's message loop, raw-input window and hooks. Errors are system error texts
// ("{message} (os error {code})") unless said otherwise.
class CaptureLoop {
 public:
  virtual ~CaptureLoop() = default;
  virtual base::Status create_raw_input_window() = 0;
  virtual base::Status register_raw_input_devices() = 0;
  virtual base::Status unregister_raw_input_devices() = 0;
  virtual void destroy_raw_input_window() = 0;
  // Hook handles are non-zero.
  virtual uint64_t module_handle() = 0;
  virtual base::Result<uint64_t> install_keyboard_hook(CaptureHooks& hooks) = 0;
  virtual base::Result<uint64_t> install_mouse_hook(CaptureHooks& hooks) = 0;
  virtual void remove_hook(uint64_t handle) = 0;
  // Waits for the next message; installed hooks run inside.
  virtual LoopMessage get_message() = 0;
  // The report a RawInput message names; the error is the whole text of the failed step.
  virtual base::Result<RawInputReport> read_raw_input(uint64_t handle) = 0;
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  // The calling thread's id as post_quit names it (never 0).
  virtual uint32_t current_thread_id() = 0;
  // Creates the calling thread's loop; a quit posted to its thread from now on is not lost.
  virtual std::unique_ptr<CaptureLoop> create_loop() = 0;
  // Ends the loop of that thread (get_message answers Quit).
  virtual base::Status post_quit(uint32_t thread_id) = 0;
  // Local input is to be withheld from other applications (true) or not.
  virtual void suppression_changed(bool suppressed) = 0;
  // The cursor is confined to the rectangle (kept still and hidden where the system cannot
  // confine it), or freed.
  virtual void confinement_changed(std::optional<PixelRect> rect) = 0;
};

// The installed backend; before one is installed every loop fails to set up.
std::shared_ptr<CaptureBackend> capture_backend();
void install_capture_backend(std::shared_ptr<CaptureBackend> backend);
void reset_capture_backend();

}  // namespace danvelo::platform
