#include "platform/x11/x11_capture.h"

#include "input/key_table.h"
#include "platform/x11/absolute_pointer.h"
#include "platform/input_injection.h"
#include "platform/x11/x11_connection.h"
#include "platform/x11/x11_desktop.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#undef Status  // Xlib's macro; this file means base::Status by the name
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

namespace danvelo::platform::x11 {
namespace {

constexpr std::chrono::milliseconds kGrabRetryInterval{10};
constexpr std::chrono::milliseconds kGrabRetryLimit{2000};
constexpr int kWheelNotch = 120;

uint32_t gettid_u32() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

// One input event as the capture loop needs it (plain data: it crosses the jump guard).
struct XInput {
  int evtype = 0;
  int sourceid = 0;
  int detail = 0;
  int flags = 0;
  uint32_t time = 0;  // server milliseconds
  bool has_x = false;
  bool has_y = false;
  double x = 0;
  double y = 0;
};

// 1: an event was read into `out`; 0: none pending; -1: the connection broke.
int fetch_input(Display* dpy, int opcode, XInput* out) {
  std::jmp_buf jump;
  io_error_jump() = &jump;
  if (setjmp(jump) != 0) {
    io_error_jump() = nullptr;
    return -1;
  }
  int got = 0;
  while (!got && XPending(dpy) > 0) {
    XEvent e;
    XNextEvent(dpy, &e);
    if (e.xcookie.type != GenericEvent || e.xcookie.extension != opcode || !XGetEventData(dpy, &e.xcookie)) continue;
    int type = e.xcookie.evtype;
    if (type == XI_RawKeyPress || type == XI_RawKeyRelease || type == XI_RawButtonPress || type == XI_RawButtonRelease ||
        type == XI_RawMotion) {
      const auto* r = static_cast<const XIRawEvent*>(e.xcookie.data);
      *out = XInput{type, r->sourceid, r->detail, r->flags, static_cast<uint32_t>(r->time), false, false, 0, 0};
      const double* raw = r->raw_values;
      for (int axis = 0; axis < r->valuators.mask_len * 8; ++axis) {
        if (!XIMaskIsSet(r->valuators.mask, axis)) continue;
        if (axis == 0) out->has_x = true, out->x = *raw;
        if (axis == 1) out->has_y = true, out->y = *raw;
        ++raw;
      }
      got = 1;
    } else if (type == XI_KeyPress) {
      const auto* d = static_cast<const XIDeviceEvent*>(e.xcookie.data);
      if (d->flags & XIKeyRepeat) {
        *out = XInput{type, d->sourceid, d->detail, d->flags, static_cast<uint32_t>(d->time), false, false, 0, 0};
        got = 1;
      }
    } else if (type == XI_HierarchyChanged ||
               (type == XI_DeviceChanged && static_cast<const XIDeviceChangedEvent*>(e.xcookie.data)->reason == XIDeviceChange)) {
      // A master's switch between its slaves changes no slave's axes and is not reported.
      *out = XInput{};
      out->evtype = type;
      got = 1;
    }
    XFreeEventData(dpy, &e.xcookie);
  }
  io_error_jump() = nullptr;
  return got;
}

// The grab status of XIGrabDevice, or -1 when the connection broke.
int grab_device(Display* dpy, int device, ::Cursor cursor, XIEventMask* mask) {
  std::jmp_buf jump;
  io_error_jump() = &jump;
  if (setjmp(jump) != 0) {
    io_error_jump() = nullptr;
    return -1;
  }
  int status = XIGrabDevice(dpy, device, DefaultRootWindow(dpy), CurrentTime, cursor, XIGrabModeAsync, XIGrabModeAsync,
                            False, mask);
  io_error_jump() = nullptr;
  return status;
}

bool ungrab_devices(Display* dpy, int a, int b) {
  std::jmp_buf jump;
  io_error_jump() = &jump;
  if (setjmp(jump) != 0) {
    io_error_jump() = nullptr;
    return false;
  }
  XIUngrabDevice(dpy, a, CurrentTime);
  XIUngrabDevice(dpy, b, CurrentTime);
  XSync(dpy, False);  // in force before callers see the devices as free
  io_error_jump() = nullptr;
  return true;
}

// The X/Y valuators of one device; none when the device is gone or the connection broke.
std::optional<PointerAxes> query_axes(Display* dpy, int device, bool* absolute_name_match,
                                      const std::vector<std::string>& absolute_names) {
  std::jmp_buf jump;
  io_error_jump() = &jump;
  if (setjmp(jump) != 0) {
    io_error_jump() = nullptr;
    return std::nullopt;
  }
  int n = 0;
  XIDeviceInfo* info = XIQueryDevice(dpy, device, &n);
  std::optional<PointerAxes> axes;
  if (info && n > 0) {
    axes.emplace();
    for (const auto& name : absolute_names)
      if (name == info->name) *absolute_name_match = true;
    for (int c = 0; c < info->num_classes; ++c) {
      if (info->classes[c]->type != XIValuatorClass) continue;
      const auto* v = reinterpret_cast<const XIValuatorClassInfo*>(info->classes[c]);
      if (v->number != 0 && v->number != 1) continue;
      ValuatorAxis& a = v->number == 0 ? axes->x : axes->y;
      a = ValuatorAxis{v->mode == XIModeAbsolute, v->min, v->max};
    }
  }
  if (info) XIFreeDeviceInfo(info);
  io_error_jump() = nullptr;
  return axes;
}

bool warp_to(Display* dpy, int x, int y) {
  std::jmp_buf jump;
  io_error_jump() = &jump;
  if (setjmp(jump) != 0) {
    io_error_jump() = nullptr;
    return false;
  }
  XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, x, y);
  XFlush(dpy);
  io_error_jump() = nullptr;
  return true;
}

// The master pointer's position once the server has handled everything before this request;
// none when motion that came after the event being read is already queued (the position is then
// a later one), and when the connection broke (`broken` set).
std::optional<ScreenPoint> pointer_after_queued_event(Display* dpy, int opcode, int master, bool* broken) {
  std::jmp_buf jump;
  io_error_jump() = &jump;
  if (setjmp(jump) != 0) {
    io_error_jump() = nullptr;
    *broken = true;
    return std::nullopt;
  }
  Window root = 0, child = 0;
  double rx = 0, ry = 0, wx = 0, wy = 0;
  XIButtonState buttons{};
  XIModifierState mods{};
  XIGroupState group{};
  const bool same_screen = XIQueryPointer(dpy, master, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &buttons, &mods, &group);
  std::free(buttons.mask);
  struct Seen {
    int opcode;
    bool motion = false;
  } seen{opcode};
  XEvent ignored;
  (void)XCheckIfEvent(dpy, &ignored, [](Display*, XEvent* e, XPointer arg) -> Bool {
    auto* s = reinterpret_cast<Seen*>(arg);
    if (e->type == GenericEvent && e->xcookie.extension == s->opcode && e->xcookie.evtype == XI_RawMotion) s->motion = true;
    return False;
  }, reinterpret_cast<XPointer>(&seen));
  io_error_jump() = nullptr;
  if (!same_screen || seen.motion) return std::nullopt;
  return ScreenPoint{rx, ry};
}

}  // namespace

class X11CaptureLoop final : public CaptureLoop {
 public:
  X11CaptureLoop(std::shared_ptr<X11Capture> owner, uint32_t thread_id)
      : owner_(std::move(owner)), thread_id_(thread_id), efd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    std::lock_guard lock(owner_->mutex_);
    owner_->loops_[thread_id_] = this;
  }

  ~X11CaptureLoop() override {
    {
      std::lock_guard lock(owner_->mutex_);
      owner_->loops_.erase(thread_id_);
    }
    if (grabbed_) owner_->grabbed_.store(false);
    destroy_raw_input_window();
    if (efd_ >= 0) ::close(efd_);
  }

  void wake() {
    uint64_t one = 1;
    if (efd_ >= 0) (void)!::write(efd_, &one, sizeof one);
  }
  void request_quit() {
    quit_.store(true);
    wake();
  }

  base::Status create_raw_input_window() override {
    if (efd_ < 0) return base::fail(base::errno_text(errno));
    install_x11_error_handler();
    const std::string& name = owner_->display_name_;
    errno = 0;
    dpy_ = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!dpy_) return base::fail(base::os_error_text("cannot open X display " + (name.empty() ? std::string("$DISPLAY") : name),
                                                     errno ? errno : ECONNREFUSED));
    guard_connection(dpy_);
    int event = 0, error = 0;
    int major = 2, minor = 2;
    if (!XQueryExtension(dpy_, "XInputExtension", &opcode_, &event, &error) || XIQueryVersion(dpy_, &major, &minor) != Success ||
        major < 2 || (major == 2 && minor < 2)) {
      destroy_raw_input_window();
      return base::fail(base::os_error_text("X server lacks XInput 2.2", ENOTSUP));
    }
    int n = 0;
    XIDeviceInfo* devices = XIQueryDevice(dpy_, XIAllDevices, &n);
    for (int i = 0; i < n; ++i) {
      const XIDeviceInfo& d = devices[i];
      if (d.use == XIMasterPointer && !master_pointer_) master_pointer_ = d.deviceid;
      if (d.use == XIMasterKeyboard && !master_keyboard_) master_keyboard_ = d.deviceid;
      if (d.use == XISlavePointer && std::strstr(d.name, "XTEST")) xtest_pointer_ = d.deviceid;
      if (d.use == XISlaveKeyboard && std::strstr(d.name, "XTEST")) xtest_keyboard_ = d.deviceid;
    }
    if (devices) XIFreeDeviceInfo(devices);
    if (!master_pointer_ || !master_keyboard_) {
      destroy_raw_input_window();
      return base::fail(base::os_error_text("X server has no master input devices", ENODEV));
    }
    absolute_.set_screen(DisplayWidth(dpy_, DefaultScreen(dpy_)), DisplayHeight(dpy_, DefaultScreen(dpy_)));
    char none = 0;
    Pixmap empty = XCreateBitmapFromData(dpy_, DefaultRootWindow(dpy_), &none, 1, 1);
    XColor black{};
    blank_cursor_ = XCreatePixmapCursor(dpy_, empty, empty, &black, &black, 0, 0);
    XFreePixmap(dpy_, empty);
    return {};
  }

  base::Status register_raw_input_devices() override { return select_raw(true); }
  base::Status unregister_raw_input_devices() override {
    if (!dpy_) return {};
    return select_raw(false);
  }

  void destroy_raw_input_window() override {
    if (!dpy_) return;
    if (connection_lost(dpy_)) broken_ = true;
    if (grabbed_) ungrab();
    if (!broken_) {
      forget_connection(dpy_);
      XCloseDisplay(dpy_);
    }
    dpy_ = nullptr;
  }

  uint64_t module_handle() override { return static_cast<uint64_t>(static_cast<uint32_t>(::getpid())); }

  base::Result<uint64_t> install_keyboard_hook(CaptureHooks& hooks) override {
    keyboard_ = &hooks;
    return 1;
  }
  base::Result<uint64_t> install_mouse_hook(CaptureHooks& hooks) override {
    mouse_ = &hooks;
    return 2;
  }
  void remove_hook(uint64_t handle) override {
    if (handle == 1) keyboard_ = nullptr;
    if (handle == 2) mouse_ = nullptr;
  }

  LoopMessage get_message() override {
    for (;;) {
      if (quit_.exchange(false)) return {LoopMessage::Kind::Quit, {}, 0};
      if (dpy_ && connection_lost(dpy_)) broken_ = true;
      if (!dpy_ || broken_) return {LoopMessage::Kind::Failed, base::os_error_text("X connection lost", EPIPE), 0};
      apply_config();
      if (broken_) continue;
      XInput in;
      int got = fetch_input(dpy_, opcode_, &in);
      if (got < 0) {
        broken_ = true;
        continue;
      }
      if (got > 0) {
        if (handle(in)) return {LoopMessage::Kind::RawInput, {}, report_handle_};
        continue;
      }
      pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {efd_, POLLIN, 0}};
      int timeout = grab_retry_until_ ? static_cast<int>(kGrabRetryInterval.count()) : -1;
      int r = ::poll(fds, 2, timeout);
      if (r < 0 && errno != EINTR) return {LoopMessage::Kind::Failed, base::errno_text(errno), 0};
      if (r > 0 && (fds[1].revents & POLLIN)) {
        uint64_t count;
        (void)!::read(efd_, &count, sizeof count);
      }
      if (r > 0 && (fds[0].revents & (POLLERR | POLLHUP)) && !(fds[0].revents & POLLIN)) broken_ = true;
    }
  }

  base::Result<RawInputReport> read_raw_input(uint64_t handle) override {
    if (!report_ || handle != report_handle_) return base::fail("failed to query current Raw Input size: " +
                                                                base::os_error_text("no such report", EINVAL));
    RawInputReport r = *report_;
    report_.reset();
    return r;
  }

 private:
  base::Status select_raw(bool on) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    if (on) {
      XISetMask(bits, XI_RawKeyPress);
      XISetMask(bits, XI_RawKeyRelease);
      XISetMask(bits, XI_RawButtonPress);
      XISetMask(bits, XI_RawButtonRelease);
      XISetMask(bits, XI_RawMotion);
    }
    // Changes of the devices, which end absolute strokes and the cache of their axes.
    unsigned char device_bits[XIMaskLen(XI_LASTEVENT)] = {};
    if (on) {
      XISetMask(device_bits, XI_HierarchyChanged);
      XISetMask(device_bits, XI_DeviceChanged);
    }
    XIEventMask masks[2] = {{XIAllMasterDevices, static_cast<int>(sizeof bits), bits},
                            {XIAllDevices, static_cast<int>(sizeof device_bits), device_bits}};
    if (XISelectEvents(dpy_, DefaultRootWindow(dpy_), masks, 2) != Success)
      return base::fail(base::os_error_text("XISelectEvents failed", EINVAL));
    XSync(dpy_, False);
    return {};
  }

  // Grabs or releases both masters, and keeps the confinement, as the backend asks.
  void apply_config() {
    bool want_grab;
    std::optional<PixelRect> confine;
    uint64_t version;
    {
      std::lock_guard lock(owner_->mutex_);
      want_grab = owner_->suppressed_;
      confine = owner_->confinement_;
      version = owner_->config_version_;
    }
    auto now = std::chrono::steady_clock::now();
    if (version == applied_version_ && !(grab_retry_until_ && want_grab)) return;
    confine_ = confine;
    if (want_grab) {
      bool blank = confine_.has_value();
      if (!grabbed_ || blank != grabbed_blank_) {
        int status = grab_both(blank);
        if (status < 0) {
          broken_ = true;
          return;
        }
        if (status != Success) {
          if (!grab_retry_until_) grab_retry_until_ = now + kGrabRetryLimit;
          if (now < *grab_retry_until_) return;
          grab_retry_until_.reset();
          applied_version_ = version;
          if (keyboard_) keyboard_->suppression_failed(base::os_error_text("input devices are grabbed by another client", EBUSY));
          return;
        }
      }
    } else if (grabbed_) {
      ungrab();
    }
    grab_retry_until_.reset();
    applied_version_ = version;
    if (grabbed_) keep_confined();  // a warp outside the grab would show as motion to other clients
  }

  int grab_both(bool blank) {
    unsigned char pointer_bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(pointer_bits, XI_RawButtonPress);
    XISetMask(pointer_bits, XI_RawButtonRelease);
    XISetMask(pointer_bits, XI_RawMotion);
    unsigned char keyboard_bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(keyboard_bits, XI_RawKeyPress);
    XISetMask(keyboard_bits, XI_RawKeyRelease);
    XISetMask(keyboard_bits, XI_KeyPress);  // key repeats arrive only as device events
    XIEventMask pointer_mask{master_pointer_, static_cast<int>(sizeof pointer_bits), pointer_bits};
    XIEventMask keyboard_mask{master_keyboard_, static_cast<int>(sizeof keyboard_bits), keyboard_bits};
    int p = grab_device(dpy_, master_pointer_, blank ? blank_cursor_ : None, &pointer_mask);
    if (p != Success) return p;
    int k = grab_device(dpy_, master_keyboard_, None, &keyboard_mask);
    if (k != Success) {
      if (k >= 0 && !grabbed_) ungrab_devices(dpy_, master_pointer_, master_keyboard_);
      return k;
    }
    grabbed_ = true;
    grabbed_blank_ = blank;
    owner_->grabbed_.store(true);
    return Success;
  }

  void ungrab() {
    if (!broken_ && !ungrab_devices(dpy_, master_pointer_, master_keyboard_)) broken_ = true;
    grabbed_ = false;
    owner_->grabbed_.store(false);
  }

  void keep_confined() {
    if (!confine_ || !grabbed_ || broken_) return;
    if (!warp_to(dpy_, confine_->left, confine_->top)) broken_ = true;
    pointer_at_ = warped_to_ = ScreenPoint{static_cast<double>(confine_->left), static_cast<double>(confine_->top)};
  }

  bool ours(int device, OwnEventKind kind, uint32_t detail) {
    return owner_->echoes_.match({device, kind, detail}, base::MonoClock::now());
  }

  // Turns one input event into the hook call and the report; false when it makes none.
  bool handle(const XInput& in) {
    if (in.evtype == XI_HierarchyChanged || in.evtype == XI_DeviceChanged) {
      axes_.clear();
      raw_devices_.clear();
      pointer_at_.reset();
      absolute_.reset();
      return false;
    }
    if (in.evtype == XI_RawKeyPress || in.evtype == XI_RawKeyRelease || in.evtype == XI_KeyPress) return handle_key(in);
    if (in.evtype == XI_RawButtonPress || in.evtype == XI_RawButtonRelease) return handle_button(in);
    return handle_motion(in);
  }

  bool handle_key(const XInput& in) {
    bool press = in.evtype != XI_RawKeyRelease;
    bool injected = in.sourceid == xtest_keyboard_;
    bool own;
    if (in.evtype == XI_KeyPress) own = injected;  // repeats of keys the injector holds
    else own = injected && ours(in.sourceid, press ? OwnEventKind::KeyDown : OwnEventKind::KeyUp, static_cast<uint32_t>(in.detail));
    if (in.detail < 8) return false;
    const input::KeyRow* row = input::row_for_evdev(static_cast<uint16_t>(in.detail - 8));
    if (!row || !row->scan) return false;
    bool ext = (row->scan >> 8) == 0xE0;
    auto make = static_cast<uint16_t>(row->scan & 0xFF);
    if (keyboard_) {
      KeyboardHookEvent e{press ? kWmKeyDown : kWmKeyUp, row->vk, make,
                          (ext ? kLlkhfExtended : 0u) | (injected ? kLlkhfInjected : 0u) | (press ? 0u : kLlkhfUp),
                          own ? kInjectionTag : 0u};
      // A keystroke the hook swallowed (and pushed itself) makes no raw report, as on a system
      // whose hook chain drops it before raw input sees it; a second copy would only be told
      // apart by timing.
      if (keyboard_->keyboard_hook(e) == HookVerdict::Swallow) return false;
    }
    RawKeyboardReport r{make, static_cast<uint16_t>((press ? 0 : kRiKeyBreak) | (ext ? kRiKeyE0 : 0)), row->vk,
                        own ? kInjectionTag : 0u};
    return stash(r);
  }

  bool handle_button(const XInput& in) {
    bool press = in.evtype == XI_RawButtonPress;
    bool injected = in.sourceid == xtest_pointer_;
    bool own = injected && ours(in.sourceid, press ? OwnEventKind::ButtonDown : OwnEventKind::ButtonUp, static_cast<uint32_t>(in.detail));
    uint32_t extra = own ? kInjectionTag : 0u;
    uint32_t hook_flags = injected ? kLlmhfInjected : 0u;
    RawMouseReport r{0, 0, 0, 0, 0, extra};
    uint32_t message = 0, data = 0;
    switch (in.detail) {
      case 1: r.button_flags = press ? kRiMouseLeftDown : kRiMouseLeftUp, message = press ? kWmLButtonDown : kWmLButtonUp; break;
      case 2: r.button_flags = press ? kRiMouseMiddleDown : kRiMouseMiddleUp, message = press ? kWmMButtonDown : kWmMButtonUp; break;
      case 3: r.button_flags = press ? kRiMouseRightDown : kRiMouseRightUp, message = press ? kWmRButtonDown : kWmRButtonUp; break;
      case 8: r.button_flags = press ? kRiMouseButton4Down : kRiMouseButton4Up, message = press ? kWmXButtonDown : kWmXButtonUp, data = 1u << 16; break;
      case 9: r.button_flags = press ? kRiMouseButton5Down : kRiMouseButton5Up, message = press ? kWmXButtonDown : kWmXButtonUp, data = 2u << 16; break;
      case 4: case 5: case 6: case 7: {
        if (!press) return false;  // one notch per click
        int delta = (in.detail == 4 || in.detail == 7) ? kWheelNotch : -kWheelNotch;
        bool horizontal = in.detail >= 6;
        r.button_flags = horizontal ? kRiMouseHWheel : kRiMouseWheel;
        r.button_data = static_cast<uint16_t>(static_cast<int16_t>(delta));
        message = horizontal ? kWmMouseHWheel : kWmMouseWheel;
        data = static_cast<uint32_t>(static_cast<uint16_t>(static_cast<int16_t>(delta))) << 16;
        break;
      }
      default: return false;
    }
    if (mouse_) (void)mouse_->mouse_hook(MouseHookEvent{message, {}, data, hook_flags, extra});
    return stash(r);
  }

  bool handle_motion(const XInput& in) {
    bool injected = in.sourceid == xtest_pointer_;
    if (!in.has_x && !in.has_y) return false;  // scrolling valuators only
    bool own = injected && ours(in.sourceid, OwnEventKind::Motion, 0);
    const std::optional<double> x = in.has_x ? std::optional(in.x) : std::nullopt;
    const std::optional<double> y = in.has_y ? std::optional(in.y) : std::nullopt;
    PointerAxes axes = axes_of(in.sourceid);
    if (!own && !axes.any_absolute() && raw_positions(in.sourceid, x, y)) axes = kScreenPositionAxes;
    auto d = absolute_.motion(in.sourceid, axes, x, y, in.time);
    rem_x_ += d.dx;
    rem_y_ += d.dy;
    auto dx = static_cast<int32_t>(std::trunc(rem_x_));
    auto dy = static_cast<int32_t>(std::trunc(rem_y_));
    rem_x_ -= dx;
    rem_y_ -= dy;
    if (dx == 0 && dy == 0) return false;
    uint32_t extra = own ? kInjectionTag : 0u;
    if (mouse_) (void)mouse_->mouse_hook(MouseHookEvent{kWmMouseMove, {}, 0, injected ? kLlmhfInjected : 0u, extra});
    if (!own && grabbed_) keep_confined();
    return stash(RawMouseReport{0, 0, 0, dx, dy, extra});
  }

  // Whether a relative device's raw values are positions (absolute motion injected through it),
  // told by the pointer's position after the event. The XTEST device carries either kind, so
  // each of its events is looked at; another device's first kLookedEvents events are, then those
  // with a value too large for a mouse's and every one while it sends positions.
  bool raw_positions(int device, std::optional<double> x, std::optional<double> y) {
    constexpr int kLookedEvents = 16;
    auto& seen = raw_devices_[device];
    if (device != xtest_pointer_ && seen.values == RawValues::Changes && seen.looked >= kLookedEvents && !too_large_for_a_mouse(x, y)) {
      pointer_at_.reset();
      return false;
    }
    seen.looked = std::min(seen.looked + 1, kLookedEvents);
    auto answer = pointer_after_queued_event(dpy_, opcode_, master_pointer_, &broken_);
    seen.values = read_raw_values(x, y, answer, pointer_at_, warped_to_, seen.values);
    // Events read after a position's answer came after every warp before it.
    if (answer) warped_to_.reset();
    pointer_at_ = answer;
    return seen.values == RawValues::Positions;
  }

  // The device's X/Y valuators, asked of the server once per device (again after a change).
  const PointerAxes& axes_of(int device) {
    auto it = axes_.find(device);
    if (it != axes_.end()) return it->second;
    std::vector<std::string> names;
    {
      std::lock_guard lock(owner_->mutex_);
      names = owner_->absolute_for_test_;
    }
    bool forced = false;
    auto axes = query_axes(dpy_, device, &forced, names).value_or(PointerAxes{});
    if (forced) axes.x.absolute = axes.y.absolute = true;
    return axes_.emplace(device, axes).first->second;
  }

  bool stash(RawInputReport r) {
    report_ = r;
    ++report_handle_;
    return true;
  }

  std::shared_ptr<X11Capture> owner_;
  uint32_t thread_id_;
  int efd_;
  std::atomic<bool> quit_{false};
  Display* dpy_ = nullptr;
  bool broken_ = false;
  int opcode_ = 0;
  int master_pointer_ = 0;
  int master_keyboard_ = 0;
  int xtest_pointer_ = -1;
  int xtest_keyboard_ = -1;
  ::Cursor blank_cursor_ = 0;
  CaptureHooks* keyboard_ = nullptr;
  CaptureHooks* mouse_ = nullptr;
  bool grabbed_ = false;
  bool grabbed_blank_ = false;
  std::optional<PixelRect> confine_;
  uint64_t applied_version_ = 0;
  std::optional<std::chrono::steady_clock::time_point> grab_retry_until_;
  std::optional<RawInputReport> report_;
  uint64_t report_handle_ = 0;
  double rem_x_ = 0;
  double rem_y_ = 0;
  std::map<int, PointerAxes> axes_;
  // What each relative device's raw values were last seen to be, and how many events were looked at.
  struct RawDevice {
    std::optional<RawValues> values;
    int looked = 0;
  };
  std::map<int, RawDevice> raw_devices_;
  std::optional<ScreenPoint> pointer_at_;  // the pointer's position after the last event looked at, or our warp
  std::optional<ScreenPoint> warped_to_;   // our last warp, until an answer shows a position after it
  AbsolutePointerTracker absolute_;
};

std::shared_ptr<X11Capture> X11Capture::create(std::string display_name, OwnEventQueue& echoes) {
  return std::shared_ptr<X11Capture>(new X11Capture(std::move(display_name), echoes));
}

uint32_t X11Capture::current_thread_id() { return gettid_u32(); }

std::unique_ptr<CaptureLoop> X11Capture::create_loop() {
  return std::make_unique<X11CaptureLoop>(shared_from_this(), gettid_u32());
}

base::Status X11Capture::post_quit(uint32_t thread_id) {
  std::lock_guard lock(mutex_);
  auto it = loops_.find(thread_id);
  if (it == loops_.end()) return base::fail(base::os_error_text("no capture loop runs on thread " + std::to_string(thread_id), ESRCH));
  it->second->request_quit();
  return {};
}

void X11Capture::treat_as_absolute_for_test(std::string device_name) {
  std::lock_guard lock(mutex_);
  absolute_for_test_.push_back(std::move(device_name));
}

void X11Capture::wake_all_locked() {
  ++config_version_;
  for (auto& [id, loop] : loops_) loop->wake();
}

void X11Capture::suppression_changed(bool suppressed) {
  std::lock_guard lock(mutex_);
  suppressed_ = suppressed;
  wake_all_locked();
}

void X11Capture::confinement_changed(std::optional<PixelRect> rect) {
  std::lock_guard lock(mutex_);
  confinement_ = rect;
  wake_all_locked();
}

void install_x11_capture(const std::string& display_name) {
  install_capture_backend(X11Capture::create(display_name, own_event_queue()));
}

}  // namespace danvelo::platform::x11
