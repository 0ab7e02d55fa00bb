#pragma once
// The capture thread "danvelo-input-capture": raw-input window, low-level keyboard and mouse
// hooks and the message loop. Raw input reports keys, buttons, wheel and motion in every mode;
// the keyboard hook pushes keys itself (and swallows them) while local input is suppressed;
// the mouse hook only swallows. Input the program injected itself (tag "KVAT") passes untouched.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "input/capture_shared.h"
#include "input/input_event.h"
#include "platform/capture.h"

namespace danvelo::input {

// The capture thread's one report to its starter: its thread id, or why it could not start.
using StartupReport = std::variant<uint32_t, std::string>;

// A channel of capacity 1 from the capture thread to the starter.
class StartupChannel {
 public:
  enum class Wait : uint8_t { Received, TimedOut, Closed };
  // False when the receiver is gone.
  bool send(StartupReport report);
  void close_sender();
  void close_receiver();
  Wait receive_for(std::chrono::milliseconds timeout, StartupReport& out);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<StartupReport> value_;
  bool sender_open_ = true;
  bool receiver_open_ = true;
};

// The key a scan code and virtual key name (scan may carry 0xE0 or 0xE1 in its high byte);
// none for the fake shift of extended keys and for the E1 prefix byte 0x1D.
std::optional<KeyboardKey> capture_key_identity(uint16_t scan_code, uint32_t virtual_key, bool extended, bool e1);

// The events of one raw report, pushed with push_capture_event; returns how many.
size_t handle_raw_keyboard(const platform::RawKeyboardReport& report);
size_t handle_raw_mouse(const platform::RawMouseReport& report);

// The hook procedures.
platform::HookVerdict keyboard_hook_proc(const platform::KeyboardHookEvent& event);
platform::HookVerdict mouse_hook_proc(const platform::MouseHookEvent& event);

// The thread body.
void input_hook_thread_main(std::shared_ptr<StartupChannel> startup, std::shared_ptr<LastErrorCell> last_error,
                            std::shared_ptr<std::atomic<uint32_t>> thread_id,
                            std::shared_ptr<std::atomic<uint64_t>> raw_input_batches);

}  // namespace danvelo::input
