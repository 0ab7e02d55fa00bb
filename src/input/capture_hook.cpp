#include "input/capture_hook.h"

#include <fmt/format.h>

#include "diagnostics/log.h"
#include "input/capture_drain.h"
#include "input/capture_emergency.h"
#include "input/injector.h"
#include "input/key_mapping.h"
#include "input/key_table.h"
#include "input/pointer_motion.h"
#include "platform/input_injection.h"

namespace danvelo::input {
namespace {

using platform::HookVerdict;

constexpr uint32_t kVkEscape = 0x1B;
constexpr uint32_t kVkPrintScreen = 0x2C;


class HookProcs final : public platform::CaptureHooks {
 public:
  explicit HookProcs(LastErrorCell& last_error) : last_error_(last_error) {}
  HookVerdict keyboard_hook(const platform::KeyboardHookEvent& e) override { return keyboard_hook_proc(e); }
  HookVerdict mouse_hook(const platform::MouseHookEvent& e) override { return mouse_hook_proc(e); }
  // Input that cannot be withheld must not be taken as withheld: both modes end.
  void suppression_failed(const std::string& error) override {
    stop_capture_modes_with_error("failed to suppress local input: " + error, last_error_);
  }

 private:
  LastErrorCell& last_error_;
};

void track_lock_key_press_raw(const KeyboardKey& key, bool pressed) {
  if (capture_shared().suppression_active.load()) return;
  track_lock_key_press(key, pressed);
}

// The scan code (with its 0xE0 prefix when extended) the key table gives a virtual key.
uint16_t vk_to_scan_ex(uint32_t vk) {
  if (vk > 0xFF) return 0;
  const KeyRow* row = row_for_vk(static_cast<uint8_t>(vk));
  return row ? row->scan : 0;
}

}  // namespace

bool StartupChannel::send(StartupReport report) {
  std::lock_guard lock(mutex_);
  if (!receiver_open_) return false;
  value_ = std::move(report);
  cv_.notify_all();
  return true;
}

void StartupChannel::close_sender() {
  std::lock_guard lock(mutex_);
  sender_open_ = false;
  cv_.notify_all();
}

void StartupChannel::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_open_ = false;
}

StartupChannel::Wait StartupChannel::receive_for(std::chrono::milliseconds timeout, StartupReport& out) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [&] { return value_.has_value() || !sender_open_; })) return Wait::TimedOut;
  if (!value_) return Wait::Closed;
  out = std::move(*value_);
  value_.reset();
  return Wait::Received;
}

std::optional<KeyboardKey> capture_key_identity(uint16_t scan_code, uint32_t virtual_key, bool extended, bool e1) {
  if (scan_code == 0 && virtual_key != 0) scan_code = vk_to_scan_ex(virtual_key);
  uint8_t prefix = static_cast<uint8_t>(scan_code >> 8);
  bool ext = prefix == 0xE0 || extended;
  auto low = static_cast<uint8_t>(scan_code & 0xFF);
  bool fake_shift = low == 0x2A && ext;
  if (prefix == 0xE1 || e1) {
    if (low == 0x1D || fake_shift) return std::nullopt;
    if (virtual_key == platform::kVkPause || low == 0x45) return HidKey{7, kUsagePause};
  } else if (fake_shift) {
    return std::nullopt;
  } else if (virtual_key == platform::kVkPause) {
    return HidKey{7, kUsagePause};
  }
  if (virtual_key == kVkPrintScreen) return HidKey{7, 0x46};
  if (virtual_key == platform::kVkNumLock) return HidKey{7, kUsageNumLock};
  if (auto hid = windows_scan_to_key(low, ext)) return *hid;
  return WindowsScanKey{low, ext};
}

HookVerdict keyboard_hook_proc(const platform::KeyboardHookEvent& e) {
  using namespace platform;
  if (e.message != kWmKeyDown && e.message != kWmKeyUp && e.message != kWmSysKeyDown && e.message != kWmSysKeyUp)
    return HookVerdict::Pass;
  if (e.extra_info == kInjectionTag) return HookVerdict::Pass;
  CaptureHookShared& s = capture_shared();
  bool pressed = e.message == kWmKeyDown || e.message == kWmSysKeyDown;
  s.key_counts.kbd_hook.fetch_add(1, std::memory_order_relaxed);
  if (e.vk_code == kVkEscape && detect_emergency_escape(pressed)) return HookVerdict::Swallow;
  auto key = capture_key_identity(static_cast<uint16_t>(e.scan_code & 0xFFFF), e.vk_code, (e.flags & kLlkhfExtended) != 0, false);
  if (s.suppression_active.load()) {
    if (key) push_capture_event(Key{*key, pressed});
    return HookVerdict::Swallow;
  }
  if (key && !s.suppression_active.load()) track_lock_key_press(*key, pressed);
  return HookVerdict::Pass;
}

HookVerdict mouse_hook_proc(const platform::MouseHookEvent& e) {
  using namespace platform;
  bool ours = e.extra_info == kInjectionTag;
  if (e.message == kWmMouseMove && !ours) physical_move_counter().fetch_add(1);
  if (!(e.flags & kLlmhfInjected) && !ours && capture_shared().suppression_active.load()) return HookVerdict::Swallow;
  return HookVerdict::Pass;
}

size_t handle_raw_keyboard(const platform::RawKeyboardReport& r) {
  using namespace platform;
  if (r.extra_information == kInjectionTag) return 0;
  bool pressed = !(r.flags & kRiKeyBreak);
  if (r.vkey == kVkEscape && detect_emergency_escape(pressed)) return 0;
  if (r.vkey == 0xFF) return 0;
  auto key = capture_key_identity(r.make_code, r.vkey, (r.flags & kRiKeyE0) != 0, (r.flags & kRiKeyE1) != 0);
  if (!key) return 0;
  track_lock_key_press_raw(*key, pressed);
  capture_shared().key_counts.raw_key.fetch_add(1, std::memory_order_relaxed);
  push_capture_event(Key{*key, pressed});
  return 1;
}

size_t handle_raw_mouse(const platform::RawMouseReport& r) {
  using namespace platform;
  if (r.extra_information == kInjectionTag) return 0;
  size_t n = 0;
  if (!(r.flags & kMouseMoveAbsolute) && (r.last_x != 0 || r.last_y != 0)) {
    push_capture_event(PointerMove{r.last_x, r.last_y});
    ++n;
  }
  struct Flag {
    uint16_t bit;
    MouseButton button;
    bool pressed;
  };
  static constexpr Flag kButtons[] = {
      {kRiMouseLeftDown, MouseButton::Left, true},       {kRiMouseLeftUp, MouseButton::Left, false},
      {kRiMouseRightDown, MouseButton::Right, true},     {kRiMouseRightUp, MouseButton::Right, false},
      {kRiMouseMiddleDown, MouseButton::Middle, true},   {kRiMouseMiddleUp, MouseButton::Middle, false},
      {kRiMouseButton4Down, MouseButton::Back, true},    {kRiMouseButton4Up, MouseButton::Back, false},
      {kRiMouseButton5Down, MouseButton::Forward, true}, {kRiMouseButton5Up, MouseButton::Forward, false},
  };
  for (const Flag& f : kButtons) {
    if (!(r.button_flags & f.bit)) continue;
    push_capture_event(PointerButton{f.button, f.pressed});
    ++n;
  }
  auto d = static_cast<int16_t>(r.button_data);
  if ((r.button_flags & kRiMouseWheel) && d != 0) {
    push_capture_event(Wheel{static_cast<int16_t>((r.button_flags & kRiMouseHWheel) ? d : 0), d});
    ++n;
  } else if ((r.button_flags & kRiMouseHWheel) && d != 0) {
    push_capture_event(Wheel{d, 0});
    ++n;
  }
  return n;
}

void input_hook_thread_main(std::shared_ptr<StartupChannel> startup, std::shared_ptr<LastErrorCell> last_error,
                            std::shared_ptr<std::atomic<uint32_t>> thread_id,
                            std::shared_ptr<std::atomic<uint64_t>> raw_input_batches) {
  auto backend = platform::capture_backend();
  uint32_t own_id = backend->current_thread_id();
  thread_id->store(own_id);
  CaptureHookShared& s = capture_shared();
  std::optional<std::string> exit_error;

  // Runs last on every path, also when the body fails by exception.
  struct Ending {
    StartupChannel& startup;
    LastErrorCell& last_error;
    std::optional<std::string>& exit_error;
    ~Ending() {
      startup.close_sender();
      capture_shared().loopback_active.store(false);
      update_suppression();
      capture_shared().raw_input_active.store(false);
      if (exit_error) set_capture_last_error(last_error, *exit_error);
    }
  } ending{*startup, *last_error, exit_error};

  std::unique_ptr<platform::CaptureLoop> loop = backend->create_loop();
  auto fail_setup = [&](std::string text) {
    startup->send(text);
    exit_error = std::move(text);
  };
  if (auto r = loop->create_raw_input_window(); !r) return fail_setup("failed to create Raw Input message window: " + r.error());
  if (auto r = loop->register_raw_input_devices(); !r) {
    loop->destroy_raw_input_window();
    return fail_setup("failed to register Raw Input devices: " + r.error());
  }
  auto release_raw_input = [&] {
    if (auto r = loop->unregister_raw_input_devices(); !r)
      diagnostics::log_line("raw_input", "failed to unregister Raw Input devices during cleanup: " + r.error());
    loop->destroy_raw_input_window();
  };

  HookProcs procs(*last_error);
  uint64_t module = loop->module_handle();
  auto keyboard = loop->install_keyboard_hook(procs);
  if (!keyboard) {
    release_raw_input();
    return fail_setup("failed to install keyboard hook: " + keyboard.error());
  }
  auto mouse = loop->install_mouse_hook(procs);
  if (!mouse) {
    loop->remove_hook(*keyboard);
    release_raw_input();
    return fail_setup("failed to install mouse hook: " + mouse.error());
  }
  auto remove_hooks = [&] {
    loop->remove_hook(*keyboard);
    loop->remove_hook(*mouse);
  };
  diagnostics::log_line("capture", fmt::format("event=hooks_installed kbd={:#x} mouse={:#x} hmod={:#x}", *keyboard, *mouse, module));
  s.raw_input_active.store(true);
  if (!startup->send(own_id)) {
    remove_hooks();
    release_raw_input();
    exit_error = "capture service dropped the startup channel";
    return;
  }

  for (;;) {
    platform::LoopMessage msg = loop->get_message();
    if (msg.kind == platform::LoopMessage::Kind::Quit) break;
    if (msg.kind == platform::LoopMessage::Kind::Failed) {
      exit_error = "input hook message loop failed: " + msg.error;
      break;
    }
    if (msg.kind != platform::LoopMessage::Kind::RawInput) continue;
    auto report = loop->read_raw_input(msg.raw_input);
    if (!report) {
      diagnostics::log_line("raw_input", "handle_input transient error: " + report.error());
      continue;
    }
    size_t n = 0;
    if (const auto* k = std::get_if<platform::RawKeyboardReport>(&*report)) n = handle_raw_keyboard(*k);
    else if (const auto* m = std::get_if<platform::RawMouseReport>(&*report)) n = handle_raw_mouse(*m);
    raw_input_batches->fetch_add(n);
  }
  remove_hooks();
  release_raw_input();
}

}  // namespace danvelo::input
