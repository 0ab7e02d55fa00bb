#include "platform/x11/x11_desktop.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xresource.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
// Xlib defines these as macros; the names are ours below.
#undef Status
#undef Bool

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "base/thread.h"
#include "input/key_table.h"
#include "platform/x11/x11_connection.h"

namespace danvelo::platform::x11 {
namespace {

thread_local uint32_t t_last_error = 0;
std::atomic<int> g_last_x_error{0};

int record_x_error(Display*, XErrorEvent* e) {
  g_last_x_error.store(e->error_code);
  return 0;
}

constexpr int kWheelNotch = 120;
constexpr std::array<double, 20> kSpeedFactors = {0.03125, 0.0625, 0.125, 0.25, 0.375, 0.5, 0.625, 0.75, 0.875, 1.0,
                                                  1.25,    1.5,    1.75,  2.0,  2.25,  2.5, 2.75,  3.0,  3.25,  3.5};
// The server's default acceleration (2/1) counts as the default speed 10.
constexpr double kDefaultAcceleration = 2.0;

uint32_t dpi_of(int pixels, int millimetres) {
  if (millimetres <= 0 || pixels <= 0) return 96;
  return static_cast<uint32_t>(std::lround(pixels * 25.4 / millimetres));
}

}  // namespace

void install_x11_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(record_x_error); });
}

base::Result<std::shared_ptr<X11Desktop>> X11Desktop::open(const std::string& display_name, OwnEventQueue& echoes) {
  XInitThreads();
  install_x11_error_handler();
  Display* dpy = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!dpy) return base::fail("cannot open X display " + (display_name.empty() ? std::string("$DISPLAY") : display_name));
  guard_connection(dpy);
  auto fail = [&](std::string text) {
    forget_connection(dpy);
    XCloseDisplay(dpy);
    return base::fail(std::move(text));
  };
  int ev = 0, err = 0, major = 0, minor = 0, opcode = 0;
  if (!XTestQueryExtension(dpy, &ev, &err, &major, &minor)) return fail("X server lacks the XTEST extension");
  if (!XQueryExtension(dpy, "XInputExtension", &opcode, &ev, &err)) return fail("X server lacks the XInput extension");
  major = 2;
  minor = 2;
  if (XIQueryVersion(dpy, &major, &minor) != Success || major < 2 || (major == 2 && minor < 2))
    return fail("X server lacks XInput 2.2");
  major = XkbMajorVersion;
  minor = XkbMinorVersion;
  if (!XkbQueryExtension(dpy, &opcode, &ev, &err, &major, &minor)) return fail("X server lacks the XKEYBOARD extension");
  if (!XRRQueryExtension(dpy, &ev, &err) || !XRRQueryVersion(dpy, &major, &minor) || major < 1 || (major == 1 && minor < 5))
    return fail("X server lacks RandR 1.5");

  std::shared_ptr<X11Desktop> d(new X11Desktop(dpy, echoes));
  int n = 0;
  XIDeviceInfo* devices = XIQueryDevice(dpy, XIAllDevices, &n);
  for (int i = 0; i < n; ++i) {
    if (devices[i].use == XISlaveKeyboard && std::strstr(devices[i].name, "XTEST")) d->xtest_keyboard_ = devices[i].deviceid;
    if (devices[i].use == XISlavePointer && std::strstr(devices[i].name, "XTEST")) d->xtest_pointer_ = devices[i].deviceid;
  }
  if (devices) XIFreeDeviceInfo(devices);
  XDisplayKeycodes(dpy, &d->min_keycode_, &d->max_keycode_);
  d->num_lock_mask_ = XkbKeysymToModifiers(dpy, XK_Num_Lock);
  return d;
}

// A connection that only listens: the root window's RandR notifications and property changes,
// read on a thread that sleeps in poll until the server or the wake pipe has something.
struct X11Desktop::MonitorWatch {
  Display* dpy = nullptr;
  int randr_event = 0;
  Atom workarea = None;
  int wake[2] = {-1, -1};
  std::atomic<bool> stopping{false};
  std::mutex listener_mutex;
  std::function<void()> on_change;
  std::thread thread;

  ~MonitorWatch() {
    stopping = true;
    if (wake[1] >= 0) {
      char b = 1;
      (void)!write(wake[1], &b, 1);
    }
    if (thread.joinable()) thread.join();
    if (dpy && !connection_lost(dpy)) {
      forget_connection(dpy);
      XCloseDisplay(dpy);
    }
    for (int fd : wake)
      if (fd >= 0) close(fd);
  }

  void changed() {
    std::lock_guard lock(listener_mutex);
    if (on_change) on_change();
  }

  void run() {
    for (;;) {
      bool seen = false;
      while (!connection_lost(dpy) && XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == randr_event + RRScreenChangeNotify) {
          XRRUpdateConfiguration(&ev);
          seen = true;
        } else if (ev.type == randr_event + RRNotify) {
          seen = true;
        } else if (ev.type == PropertyNotify && ev.xproperty.atom == workarea) {
          seen = true;
        }
      }
      if (connection_lost(dpy)) {
        changed();  // a last look, which finds the desktop's own calls failing
        return;
      }
      if (seen) changed();
      if (stopping) return;
      pollfd fds[2] = {{wake[0], POLLIN, 0}, {ConnectionNumber(dpy), POLLIN, 0}};
      poll(fds, 2, -1);
      if (fds[0].revents & POLLIN) {
        char buf[16];
        while (read(wake[0], buf, sizeof buf) > 0) {
        }
      }
    }
  }
};

X11Desktop::X11Desktop(Display* dpy, OwnEventQueue& echoes) : dpy_(dpy), echoes_(echoes) {}

bool X11Desktop::set_change_listener(std::function<void()> on_change) {
  std::lock_guard lock(watch_mutex_);
  if (watch_) {
    std::lock_guard listener(watch_->listener_mutex);
    watch_->on_change = std::move(on_change);
    return true;
  }
  std::string name;
  {
    std::lock_guard desk(mutex_);
    if (lost_locked()) return false;
    name = DisplayString(dpy_);
  }
  auto watch = std::make_unique<MonitorWatch>();
  watch->dpy = XOpenDisplay(name.c_str());
  if (!watch->dpy) return false;
  guard_connection(watch->dpy);
  int error_base = 0;
  if (!XRRQueryExtension(watch->dpy, &watch->randr_event, &error_base) || pipe2(watch->wake, O_CLOEXEC | O_NONBLOCK) != 0)
    return false;
  const Window root = DefaultRootWindow(watch->dpy);
  watch->workarea = XInternAtom(watch->dpy, "_NET_WORKAREA", False);
  XRRSelectInput(watch->dpy, root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask | RROutputPropertyNotifyMask);
  XSelectInput(watch->dpy, root, PropertyChangeMask);
  XSync(watch->dpy, False);
  if (connection_lost(watch->dpy)) return false;
  watch->on_change = std::move(on_change);
  auto* w = watch.get();
  watch->thread = std::thread([w] {
    base::set_current_thread_name("monitors-x11");
    w->run();
  });
  watch_ = std::move(watch);
  return true;
}

std::vector<std::string> X11Desktop::release_held_input() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> released;
  if (lost_locked()) return released;
  // The state of one device alone: keys or buttons another device holds are not in it.
  auto down_in = [&](int device, int wanted_class) {
    std::vector<unsigned> down;
    if (device <= 0) return down;
    XDevice* dev = XOpenDevice(dpy_, static_cast<XID>(device));
    if (!dev) return down;
    if (XDeviceState* state = XQueryDeviceState(dpy_, dev)) {
      auto* c = state->data;
      for (int i = 0; i < state->num_classes && c; ++i) {
        if (c->c_class == wanted_class && wanted_class == KeyClass) {
          const auto* k = reinterpret_cast<const XKeyState*>(c);
          for (unsigned code = 0; code < 256; ++code)
            if (k->keys[code / 8] & (1u << (code % 8))) down.push_back(code);
        } else if (c->c_class == wanted_class && wanted_class == ButtonClass) {
          const auto* b = reinterpret_cast<const XButtonState*>(c);
          for (unsigned button = 1; button < 256 && button <= static_cast<unsigned>(b->num_buttons); ++button)
            if (b->buttons[button / 8] & (1u << (button % 8))) down.push_back(button);
        }
        c = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(c) + c->length);
      }
      XFreeDeviceState(state);
    }
    XCloseDevice(dpy_, dev);
    return down;
  };
  for (unsigned code : down_in(xtest_keyboard_, KeyClass)) {
    if (!key_locked(code, false)) continue;
    const char* name = XKeysymToString(XkbKeycodeToKeysym(dpy_, static_cast<KeyCode>(code), 0, 0));
    released.push_back(name ? std::string(name) : "keycode " + std::to_string(code));
  }
  for (unsigned button : down_in(xtest_pointer_, ButtonClass))
    if (button_locked(button, false)) released.push_back("button " + std::to_string(button));
  XSync(dpy_, False);
  return released;
}

X11Desktop::~X11Desktop() {
  watch_.reset();
  // A lost connection is left alone: closing it would talk to the server once more.
  if (!dpy_ || connection_lost(dpy_)) return;
  forget_connection(dpy_);
  XCloseDisplay(dpy_);
}

bool X11Desktop::lost_locked() const { return connection_lost(dpy_); }

void X11Desktop::sync() {
  std::lock_guard lock(mutex_);
  if (lost_locked()) return;
  XSync(dpy_, False);
}

void X11Desktop::echo(int device, OwnEventKind kind, uint32_t detail) {
  echoes_.push({device, kind, detail}, base::MonoClock::now());
}

bool X11Desktop::key_locked(unsigned keycode, bool press) {
  if (keycode < static_cast<unsigned>(min_keycode_) || keycode > static_cast<unsigned>(max_keycode_)) {
    t_last_error = kErrorNoKeycode;
    return false;
  }
  echo(xtest_keyboard_, press ? OwnEventKind::KeyDown : OwnEventKind::KeyUp, keycode);
  if (!XTestFakeKeyEvent(dpy_, keycode, press ? True : False, CurrentTime)) {
    t_last_error = kErrorRequestFailed;
    return false;
  }
  return true;
}

bool X11Desktop::button_locked(unsigned button, bool press) {
  echo(xtest_pointer_, press ? OwnEventKind::ButtonDown : OwnEventKind::ButtonUp, button);
  if (!XTestFakeButtonEvent(dpy_, button, press ? True : False, CurrentTime)) {
    t_last_error = kErrorRequestFailed;
    return false;
  }
  return true;
}

std::optional<unsigned> X11Desktop::keycode_for_vk_locked(uint8_t vk) const {
  // The generic modifier keys stand for the left ones, as Windows maps them.
  constexpr uint8_t kGeneric[][2] = {{0x10, 0xA0}, {0x11, 0xA2}, {0x12, 0xA4}};
  for (const auto& g : kGeneric)
    if (vk == g[0]) vk = g[1];
  const input::KeyRow* row = input::row_for_vk(vk);
  if (!row || !row->evdev) return std::nullopt;
  return row->evdev + 8u;
}

std::optional<bool> X11Desktop::lock_state_locked(uint8_t vk) {
  if (vk == kVkScroll) {
    Atom name = XInternAtom(dpy_, "Scroll Lock", False);
    int index = 0;
    int on = False;
    if (!XkbGetNamedIndicator(dpy_, name, &index, &on, nullptr, nullptr)) return std::nullopt;
    return on == True;
  }
  XkbStateRec st{};
  if (XkbGetState(dpy_, XkbUseCoreKbd, &st) != Success) return std::nullopt;
  unsigned mask = vk == kVkCapital ? LockMask : num_lock_mask_;
  if (mask == 0) return std::nullopt;
  return (st.locked_mods & mask) != 0;
}

bool X11Desktop::toggle_lock_locked(uint8_t vk) {
  auto on = lock_state_locked(vk);
  if (!on) {
    t_last_error = kErrorRequestFailed;
    return false;
  }
  bool ok = false;
  if (vk == kVkScroll) {
    Atom name = XInternAtom(dpy_, "Scroll Lock", False);
    ok = XkbSetNamedIndicator(dpy_, name, True, *on ? False : True, False, nullptr);
  } else {
    unsigned mask = vk == kVkCapital ? LockMask : num_lock_mask_;
    ok = XkbLockModifiers(dpy_, XkbUseCoreKbd, mask, *on ? 0 : mask);
  }
  if (!ok) t_last_error = kErrorRequestFailed;
  return ok;
}

bool X11Desktop::send_keyboard_locked(const KeyboardInput& k) {
  bool up = k.flags & kKeyUp;
  bool ours = k.extra_info == kInjectionTag;
  std::optional<unsigned> keycode;
  if (k.flags & kKeyScanCode) {
    uint16_t scan = (k.flags & kKeyExtended) ? static_cast<uint16_t>(0xE000 | (k.scan & 0xFF)) : k.scan;
    const input::KeyRow* row = input::row_for_scan(scan);
    if (row && row->evdev) keycode = row->evdev + 8u;
  } else {
    auto vk = static_cast<uint8_t>(k.vk);
    if (vk == kVkCapital || vk == kVkNumLock || vk == kVkScroll) return up ? true : toggle_lock_locked(vk);
    keycode = keycode_for_vk_locked(vk);
  }
  if (!keycode) {
    t_last_error = kErrorNoKeycode;
    return false;
  }
  if (!ours) {
    if (XTestFakeKeyEvent(dpy_, *keycode, up ? False : True, CurrentTime)) return true;
    t_last_error = kErrorRequestFailed;
    return false;
  }
  return key_locked(*keycode, !up);
}

bool X11Desktop::send_mouse_locked(const MouseInput& m) {
  bool ours = m.extra_info == kInjectionTag;
  auto press = [&](unsigned button, bool down) {
    if (ours) return button_locked(button, down);
    return XTestFakeButtonEvent(dpy_, button, down ? True : False, CurrentTime) != 0;
  };
  if (m.flags & kMouseMove) {
    bool sent;
    if (m.flags & kMouseAbsolute) {
      DesktopBounds b = root_bounds_locked();
      int64_t x = b.x + (int64_t{m.dx} * b.width) / 65536;
      int64_t y = b.y + (int64_t{m.dy} * b.height) / 65536;
      if (ours) echo(xtest_pointer_, OwnEventKind::Motion, 0);
      sent = XTestFakeMotionEvent(dpy_, -1, static_cast<int>(x), static_cast<int>(y), CurrentTime);
    } else {
      if (ours) echo(xtest_pointer_, OwnEventKind::Motion, 0);
      sent = XTestFakeRelativeMotionEvent(dpy_, m.dx, m.dy, CurrentTime);
    }
    if (!sent) {
      t_last_error = kErrorRequestFailed;
      return false;
    }
  }
  struct Flag {
    uint32_t flag;
    unsigned button;
    bool down;
  };
  static constexpr Flag kButtons[] = {{kMouseLeftDown, 1, true},   {kMouseLeftUp, 1, false},   {kMouseRightDown, 3, true},
                                      {kMouseRightUp, 3, false},   {kMouseMiddleDown, 2, true}, {kMouseMiddleUp, 2, false}};
  for (const auto& f : kButtons)
    if ((m.flags & f.flag) && !press(f.button, f.down)) return false;
  if (m.flags & (kMouseXDown | kMouseXUp)) {
    if (m.mouse_data != 1 && m.mouse_data != 2) {
      t_last_error = kErrorBadRecord;
      return false;
    }
    unsigned button = m.mouse_data == 1 ? 8 : 9;
    if ((m.flags & kMouseXDown) && !press(button, true)) return false;
    if ((m.flags & kMouseXUp) && !press(button, false)) return false;
  }
  auto wheel = [&](int& remainder, unsigned positive, unsigned negative) {
    remainder += static_cast<int32_t>(m.mouse_data);
    int clicks = remainder / kWheelNotch;
    remainder -= clicks * kWheelNotch;
    unsigned button = clicks > 0 ? positive : negative;
    for (int i = 0; i < std::abs(clicks); ++i)
      if (!press(button, true) || !press(button, false)) return false;
    return true;
  };
  if ((m.flags & kMouseWheel) && !wheel(wheel_rem_vertical_, 4, 5)) return false;
  if ((m.flags & kMouseHWheel) && !wheel(wheel_rem_horizontal_, 7, 6)) return false;
  return true;
}

uint32_t X11Desktop::send_input(std::span<const InputRecord> records) {
  std::lock_guard lock(mutex_);
  if (lost_locked()) {
    t_last_error = kErrorRequestFailed;
    return 0;
  }
  t_last_error = 0;
  uint32_t accepted = 0;
  for (const auto& r : records) {
    bool ok = std::visit(
        [&](const auto& rec) {
          if constexpr (std::is_same_v<std::decay_t<decltype(rec)>, KeyboardInput>) return send_keyboard_locked(rec);
          else return send_mouse_locked(rec);
        },
        r);
    if (!ok) break;
    ++accepted;
  }
  XFlush(dpy_);
  return accepted;
}

uint32_t X11Desktop::last_error() const { return t_last_error; }

void X11Desktop::keybd_event(uint8_t vk, uint8_t scan, uint32_t flags, uint64_t extra_info) {
  InputRecord r = KeyboardInput{vk, scan, flags & (kKeyUp | kKeyExtended), 0, extra_info};
  send_input(std::span(&r, 1));
}

bool X11Desktop::keycode_down_locked(unsigned keycode) {
  char keys[32] = {};
  XQueryKeymap(dpy_, keys);
  return keycode < 256 && (keys[keycode / 8] & (1 << (keycode % 8)));
}

int16_t X11Desktop::key_state(uint8_t vk) {
  std::lock_guard lock(mutex_);
  if (lost_locked()) return 0;
  int16_t s = 0;
  if (vk == kVkCapital || vk == kVkNumLock || vk == kVkScroll)
    if (auto on = lock_state_locked(vk); on && *on) s = 1;
  if (auto kc = keycode_for_vk_locked(vk); kc && keycode_down_locked(*kc)) s = static_cast<int16_t>(s | 0x8000);
  return s;
}

bool X11Desktop::async_key_down(uint8_t vk) {
  std::lock_guard lock(mutex_);
  if (lost_locked()) return false;
  unsigned button_mask = vk == kVkLeftButton ? Button1Mask : vk == kVkRightButton ? Button3Mask : vk == kVkMiddleButton ? Button2Mask : 0;
  if (button_mask) {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask)) return false;
    return mask & button_mask;
  }
  // Back and forward are buttons 8 and 9 (4 to 7 are the wheel), outside the core mask.
  if (vk == 0x05 || vk == 0x06) {
    int device = 0;
    if (!XIGetClientPointer(dpy_, None, &device)) return false;
    Window root = 0, child = 0;
    double rx = 0, ry = 0, wx = 0, wy = 0;
    XIButtonState buttons{};
    XIModifierState mods{};
    XIGroupState group{};
    if (!XIQueryPointer(dpy_, device, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &buttons, &mods, &group))
      return false;
    const int button = vk == 0x05 ? 8 : 9;
    const bool down = buttons.mask && buttons.mask_len > button / 8 && XIMaskIsSet(buttons.mask, button);
    XFree(buttons.mask);
    return down;
  }
  auto kc = keycode_for_vk_locked(vk);
  return kc && keycode_down_locked(*kc);
}

std::optional<uint32_t> X11Desktop::mouse_speed() {
  std::lock_guard lock(mutex_);
  if (lost_locked()) return std::nullopt;
  int num = 0, den = 0, threshold = 0;
  XGetPointerControl(dpy_, &num, &den, &threshold);
  if (den <= 0 || num <= 0) return 10;
  double ratio = static_cast<double>(num) / den / kDefaultAcceleration;
  uint32_t best = 10;
  double best_d = std::numeric_limits<double>::infinity();
  for (uint32_t i = 0; i < kSpeedFactors.size(); ++i) {
    double d = std::fabs(kSpeedFactors[i] - ratio);
    if (d < best_d) {
      best_d = d;
      best = i + 1;
    }
  }
  return best;
}

std::optional<PixelPoint> X11Desktop::cursor_pos() {
  std::lock_guard lock(mutex_);
  if (lost_locked()) return std::nullopt;
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (!XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
  return PixelPoint{rx, ry};
}

bool X11Desktop::set_cursor_pos(int32_t x, int32_t y) {
  std::lock_guard lock(mutex_);
  if (lost_locked()) return false;
  DesktopBounds b = root_bounds_locked();
  PixelRect limit = clip_.value_or(PixelRect{b.x, b.y, b.x + b.width, b.y + b.height});
  if (limit.empty()) return false;
  x = std::clamp(x, limit.left, limit.right - 1);
  y = std::clamp(y, limit.top, limit.bottom - 1);
  XWarpPointer(dpy_, None, DefaultRootWindow(dpy_), 0, 0, 0, 0, x, y);
  XFlush(dpy_);
  return true;
}

std::optional<PixelRect> X11Desktop::clip_rect() {
  std::lock_guard lock(mutex_);
  if (clip_) return *clip_;
  DesktopBounds b = root_bounds_locked();
  return PixelRect{b.x, b.y, b.x + b.width, b.y + b.height};
}

bool X11Desktop::clip_cursor(std::optional<PixelRect> rect) {
  std::lock_guard lock(mutex_);
  if (rect && rect->empty()) return false;
  clip_ = rect;
  return true;
}

DesktopBounds X11Desktop::root_bounds_locked() {
  int screen = DefaultScreen(dpy_);
  return DesktopBounds{0, 0, DisplayWidth(dpy_, screen), DisplayHeight(dpy_, screen)};
}

std::optional<std::vector<MonitorInfo>> X11Desktop::enumerate_monitors() {
  std::lock_guard lock(mutex_);
  if (lost_locked()) return std::nullopt;
  int n = 0;
  XRRMonitorInfo* mons = XRRGetMonitors(dpy_, DefaultRootWindow(dpy_), True, &n);
  if (!mons) return std::nullopt;
  std::vector<MonitorInfo> out;
  for (int i = 0; i < n; ++i) {
    const auto& m = mons[i];
    out.push_back({static_cast<MonitorHandle>(m.name), PixelRect{m.x, m.y, m.x + m.width, m.y + m.height}, m.primary != 0});
  }
  XRRFreeMonitors(mons);
  if (out.empty()) return std::nullopt;
  return out;
}

namespace {

std::optional<std::string> atom_name(Display* dpy, Atom atom) {
  if (atom == None) return std::nullopt;
  char* text = XGetAtomName(dpy, atom);
  if (!text) return std::nullopt;
  std::string out(text);
  XFree(text);
  return out;
}

// The output's EDID as lower-case hex; none when the output has none.
std::optional<std::string> output_edid_hex(Display* dpy, RROutput output, Atom edid) {
  if (edid == None) return std::nullopt;
  unsigned char* data = nullptr;
  int format = 0;
  unsigned long items = 0, after = 0;
  Atom type = None;
  if (XRRGetOutputProperty(dpy, output, edid, 0, 256, False, False, AnyPropertyType, &type, &format, &items, &after, &data) != Success)
    return std::nullopt;
  std::optional<std::string> out;
  if (data && format == 8 && items > 0) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned long i = 0; i < items; ++i) {
      hex.push_back(kHex[data[i] >> 4]);
      hex.push_back(kHex[data[i] & 15]);
    }
    out = std::move(hex);
  }
  if (data) XFree(data);
  return out;
}

// Rotation of the output's CRTC in degrees; none when it cannot be read.
std::optional<uint16_t> output_rotation(Display* dpy, XRRScreenResources* res, RROutput output) {
  XRROutputInfo* info = XRRGetOutputInfo(dpy, res, output);
  if (!info) return std::nullopt;
  std::optional<uint16_t> out;
  if (info->crtc) {
    if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, res, info->crtc)) {
      switch (crtc->rotation & 0xF) {
        case RR_Rotate_0: out = 0; break;
        case RR_Rotate_90: out = 90; break;
        case RR_Rotate_180: out = 180; break;
        case RR_Rotate_270: out = 270; break;
        default: break;
      }
      XRRFreeCrtcInfo(crtc);
    }
  }
  XRRFreeOutputInfo(info);
  return out;
}

// The first desktop's work area from _NET_WORKAREA; none without a window manager that sets it.
std::optional<PixelRect> root_work_area(Display* dpy, Atom atom) {
  if (atom == None) return std::nullopt;
  unsigned char* data = nullptr;
  int format = 0;
  unsigned long items = 0, after = 0;
  Atom type = None;
  if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), atom, 0, 4, False, XA_CARDINAL, &type, &format, &items, &after, &data) != Success)
    return std::nullopt;
  std::optional<PixelRect> out;
  if (data && format == 32 && items >= 4) {
    const auto* v = reinterpret_cast<const long*>(data);
    out = PixelRect{static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]), static_cast<int32_t>(v[0] + v[2]),
                    static_cast<int32_t>(v[1] + v[3])};
  }
  if (data) XFree(data);
  return out;
}

// Xft.dpi over 96 when the resource database sets it, else 1.
double resource_scale(Display* dpy) {
  const char* db = XResourceManagerString(dpy);
  if (!db) return 1.0;
  std::string_view text(db);
  auto at = text.find("Xft.dpi:");
  if (at == std::string_view::npos) return 1.0;
  double dpi = std::strtod(std::string(text.substr(at + 8, 16)).c_str(), nullptr);
  return dpi > 0 && std::isfinite(dpi) ? dpi / 96.0 : 1.0;
}

}  // namespace

unsigned long X11Desktop::atom_locked(const std::string& name) {
  if (auto it = atoms_.find(name); it != atoms_.end()) return it->second;
  Atom atom = XInternAtom(dpy_, name.c_str(), False);
  if (atom != None) atoms_.emplace(name, atom);
  return atom;
}

std::optional<std::string> X11Desktop::atom_name_locked(unsigned long atom) {
  if (auto it = atom_names_.find(atom); it != atom_names_.end()) return it->second;
  auto name = atom_name(dpy_, static_cast<Atom>(atom));
  if (name) atom_names_.emplace(atom, *name);
  return name;
}

std::optional<std::vector<MonitorDetails>> X11Desktop::describe_monitors() {
  std::lock_guard lock(mutex_);
  if (lost_locked()) return std::nullopt;
  int n = 0;
  XRRMonitorInfo* mons = XRRGetMonitors(dpy_, DefaultRootWindow(dpy_), True, &n);
  if (!mons) return std::nullopt;
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy_, DefaultRootWindow(dpy_));
  const auto work = root_work_area(dpy_, atom_locked("_NET_WORKAREA"));
  const double scale = resource_scale(dpy_);
  std::vector<MonitorDetails> out;
  for (int i = 0; i < n; ++i) {
    const auto& m = mons[i];
    MonitorDetails d;
    d.info = {static_cast<MonitorHandle>(m.name), PixelRect{m.x, m.y, m.x + m.width, m.y + m.height}, m.primary != 0};
    d.name = atom_name_locked(m.name);
    if (res && m.noutput > 0) {
      d.rotation = output_rotation(dpy_, res, m.outputs[0]);
      if (auto edid = output_edid_hex(dpy_, m.outputs[0], atom_locked("EDID"))) d.stable_key = "edid:" + *edid;
    }
    d.work_area = d.info.rect;
    if (work) {
      PixelRect w{std::max(work->left, d.info.rect.left), std::max(work->top, d.info.rect.top),
                  std::min(work->right, d.info.rect.right), std::min(work->bottom, d.info.rect.bottom)};
      if (!w.empty()) d.work_area = w;
    }
    d.scale = scale;
    out.push_back(std::move(d));
  }
  if (res) XRRFreeScreenResources(res);
  XRRFreeMonitors(mons);
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<MonitorInfo> X11Desktop::monitor_from_point(PixelPoint p) {
  auto monitors = enumerate_monitors();
  if (!monitors) return std::nullopt;
  const MonitorInfo* best = nullptr;
  int64_t best_d = std::numeric_limits<int64_t>::max();
  for (const auto& m : *monitors) {
    const PixelRect& r = m.rect;
    int64_t dx = p.x < r.left ? int64_t{r.left} - p.x : (p.x >= r.right ? int64_t{p.x} - (r.right - 1) : 0);
    int64_t dy = p.y < r.top ? int64_t{r.top} - p.y : (p.y >= r.bottom ? int64_t{p.y} - (r.bottom - 1) : 0);
    int64_t d = dx * dx + dy * dy;
    if (d < best_d) {
      best_d = d;
      best = &m;
    }
  }
  return *best;
}

DesktopBounds X11Desktop::virtual_desktop() {
  std::lock_guard lock(mutex_);
  return root_bounds_locked();
}

uint32_t X11Desktop::effective_dpi(MonitorHandle monitor) {
  std::lock_guard lock(mutex_);
  if (lost_locked()) return 0;
  int n = 0;
  XRRMonitorInfo* mons = XRRGetMonitors(dpy_, DefaultRootWindow(dpy_), True, &n);
  if (!mons) return 0;
  uint32_t dpi = 0;
  for (int i = 0; i < n; ++i)
    if (static_cast<MonitorHandle>(mons[i].name) == monitor) dpi = dpi_of(mons[i].width, mons[i].mwidth);
  XRRFreeMonitors(mons);
  return dpi;
}

uint32_t X11Desktop::system_dpi() {
  std::lock_guard lock(mutex_);
  int screen = DefaultScreen(dpy_);
  return dpi_of(DisplayWidth(dpy_, screen), DisplayWidthMM(dpy_, screen));
}

}  // namespace danvelo::platform::x11

namespace danvelo::platform::x11 {

std::expected<void, std::string> install_x11_desktop(const std::string& display_name) {
  auto d = X11Desktop::open(display_name, own_event_queue());
  if (!d) return std::unexpected(d.error());
  install_desktop(Desktop{*d, *d, *d, std::make_shared<base::SystemClock>()});
  return {};
}

}  // namespace danvelo::platform::x11
