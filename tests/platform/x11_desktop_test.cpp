// The X11 desktop against a private Xvfb with two monitors; a second X client watches the raw
// events that our injection produces.
#include "platform/x11/x11_desktop.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#undef Status

#include <chrono>
#include <thread>

#include "input/injector.h"
#include "input/key_mapping.h"
#include "input/pointer_motion.h"
#include "input/pointer_scaling.h"
#include "platform/xvfb_server.h"
#include "tools/fake_input.h"

namespace danvelo::platform::x11 {
namespace {

using input::HidKey;
using input::Key;
using input::WindowsScanKey;

struct RawEvent {
  int type;
  int source;
  uint32_t detail;
  bool operator==(const RawEvent&) const = default;
};

std::ostream& operator<<(std::ostream& os, const RawEvent& e) { return os << "{" << e.type << "," << e.source << "," << e.detail << "}"; }

// A second client that selects raw events on the root for the master devices.
class RawWatcher {
 public:
  explicit RawWatcher(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (!dpy_) return;
    int ev = 0, err = 0;
    XQueryExtension(dpy_, "XInputExtension", &opcode_, &ev, &err);
    int major = 2, minor = 2;
    XIQueryVersion(dpy_, &major, &minor);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    for (int t : {XI_RawKeyPress, XI_RawKeyRelease, XI_RawButtonPress, XI_RawButtonRelease, XI_RawMotion}) XISetMask(bits, t);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(dpy_, DefaultRootWindow(dpy_), &mask, 1);
    XSync(dpy_, False);
  }
  ~RawWatcher() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  Display* display() const { return dpy_; }

  // Raw events (motion only when asked for): at least `expected` of them, waiting up to 5 s,
  // then any more that come before 200 ms pass quietly.
  std::vector<RawEvent> collect(size_t expected, bool with_motion = false) {
    std::vector<RawEvent> out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      while (XPending(dpy_)) {
        XEvent e;
        XNextEvent(dpy_, &e);
        XGenericEventCookie* c = &e.xcookie;
        if (c->type != GenericEvent || c->extension != opcode_ || !XGetEventData(dpy_, c)) continue;
        auto* raw = static_cast<XIRawEvent*>(c->data);
        if (with_motion || c->evtype != XI_RawMotion) out.push_back({c->evtype, raw->sourceid, static_cast<uint32_t>(raw->detail)});
        XFreeEventData(dpy_, c);
      }
      auto now = std::chrono::steady_clock::now();
      int wait_ms = 200;
      if (out.size() < expected) {
        if (now >= deadline) return out;
        wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
      }
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      if (poll(&p, 1, wait_ms) <= 0 && out.size() >= expected) return out;
    }
  }

 private:
  Display* dpy_;
  int opcode_ = 0;
};

class X11DesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new std::optional<testing::XvfbServer>(testing::XvfbServer::start(400, 419));
    ASSERT_TRUE(server_->has_value()) << "Xvfb did not start";
    ASSERT_TRUE((*server_)->make_two_monitors());
  }
  static void TearDownTestSuite() {
    platform::reset_desktop();
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_ && server_->has_value());
    auto d = X11Desktop::open((*server_)->name(), own_event_queue());
    ASSERT_TRUE(d) << d.error();
    desk_ = *d;
    install_desktop(Desktop{desk_, desk_, desk_, std::make_shared<base::SystemClock>()});
    input::reset_injector_state_for_test();
    own_event_queue().clear();
    watcher_ = std::make_unique<RawWatcher>((*server_)->name());
    ASSERT_TRUE(watcher_->ok());
  }
  void TearDown() override {
    watcher_.reset();
    platform::reset_desktop();
    desk_.reset();
  }

  // Every event from the XTEST devices must match the echo queue, which ends up empty.
  void expect_all_ours(const std::vector<RawEvent>& events) {
    auto now = base::MonoClock::now();
    for (const auto& e : events) {
      OwnEventKind kind = e.type == XI_RawKeyPress     ? OwnEventKind::KeyDown
                          : e.type == XI_RawKeyRelease ? OwnEventKind::KeyUp
                          : e.type == XI_RawButtonPress ? OwnEventKind::ButtonDown
                          : e.type == XI_RawButtonRelease ? OwnEventKind::ButtonUp
                                                           : OwnEventKind::Motion;
      EXPECT_TRUE(own_event_queue().match({e.source, kind, e.type == XI_RawMotion ? 0 : e.detail}, now)) << e;
    }
    EXPECT_EQ(own_event_queue().pending(now), 0u);
  }

  static std::optional<testing::XvfbServer>* server_;
  std::shared_ptr<X11Desktop> desk_;
  std::unique_ptr<RawWatcher> watcher_;
};

std::optional<testing::XvfbServer>* X11DesktopTest::server_ = nullptr;

TEST_F(X11DesktopTest, InjectedKeysArriveAsPositionalKeycodes) {
  input::PeerPlatformScope windows(input::kPlatformWindows);
  struct Case {
    input::KeyboardKey key;
    uint32_t keycode;
  };
  const Case cases[] = {
      {HidKey{7, 0x04}, 38},              // A: evdev 30
      {HidKey{7, 0x52}, 111},             // Up: E048, evdev 103
      {HidKey{7, 0xE4}, 105},             // right Control: E01D, evdev 97
      {WindowsScanKey{0x1C, true}, 104},  // keypad Enter: evdev 96
      {HidKey{7, 0x48}, 127},             // Pause, by virtual key: evdev 119
      {HidKey{7, 0x3A}, 67},              // F1: evdev 59
  };
  std::vector<RawEvent> want;
  for (const auto& c : cases) {
    ASSERT_TRUE(input::inject_input(Key{c.key, true})) << input::key_text(c.key);
    ASSERT_TRUE(input::inject_input(Key{c.key, false}));
    want.push_back({XI_RawKeyPress, desk_->xtest_keyboard_device(), c.keycode});
    want.push_back({XI_RawKeyRelease, desk_->xtest_keyboard_device(), c.keycode});
  }
  auto got = watcher_->collect(want.size());
  EXPECT_EQ(got, want);
  expect_all_ours(got);
}

TEST_F(X11DesktopTest, ForeignXTestInputIsNotOurs) {
  KeyboardInput untagged{0, 0x1E, kKeyScanCode, 0, 0};
  InputRecord r = untagged;
  ASSERT_EQ(desk_->send_input(std::span(&r, 1)), 1u);
  auto got = watcher_->collect(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(own_event_queue().match({got[0].source, OwnEventKind::KeyDown, got[0].detail}, base::MonoClock::now()));
  // A record without a keycode stops the batch there.
  InputRecord batch[] = {KeyboardInput{0, 0x1E, kKeyScanCode | kKeyUp, 0, 0}, KeyboardInput{0, 0x54, kKeyScanCode, 0, kInjectionTag}};
  EXPECT_EQ(desk_->send_input(batch), 1u);
  EXPECT_EQ(desk_->last_error(), kErrorNoKeycode);
}

// A client that ended while its XTest key and button were down (as a killed run does) leaves
// them down on the server; the release lets go of those alone, not of a key held on the
// keyboard itself.
TEST_F(X11DesktopTest, ReleaseOfHeldInputTakesOnlyTheXTestDevices) {
  constexpr unsigned kControlL = 37, kShiftL = 50, kAltL = 64;
  Display* gone = XOpenDisplay((*server_)->name().c_str());
  ASSERT_NE(gone, nullptr);
  XTestFakeKeyEvent(gone, kControlL, True, CurrentTime);
  XTestFakeKeyEvent(gone, kShiftL, True, CurrentTime);
  XTestFakeButtonEvent(gone, 1, True, CurrentTime);
  XSync(gone, False);
  XCloseDisplay(gone);
  auto hands = tools::PhysicalInput::open((*server_)->name());
  ASSERT_TRUE(hands) << hands.error();
  ASSERT_TRUE((*hands)->key(kAltL, true));
  (*hands)->sync();

  auto down = [&](unsigned keycode) {
    char keys[32] = {};
    XQueryKeymap(watcher_->display(), keys);
    return (keys[keycode / 8] & (1 << (keycode % 8))) != 0;
  };
  auto button1_down = [&] {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(watcher_->display(), DefaultRootWindow(watcher_->display()), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return (mask & Button1Mask) != 0;
  };
  ASSERT_TRUE(down(kControlL) && down(kShiftL) && down(kAltL) && button1_down());

  EXPECT_EQ(desk_->release_held_input(), (std::vector<std::string>{"Control_L", "Shift_L", "button 1"}));
  EXPECT_FALSE(down(kControlL));
  EXPECT_FALSE(down(kShiftL));
  EXPECT_FALSE(button1_down());
  EXPECT_TRUE(down(kAltL)) << "the keyboard's own key stays down";
  EXPECT_TRUE(desk_->release_held_input().empty());
  ASSERT_TRUE((*hands)->key(kAltL, false));
  (*hands)->sync();
  own_event_queue().clear();
}

TEST_F(X11DesktopTest, ReleasesByVirtualKeyEchoEvenWhenTheKeyIsUp) {
  // The modifier release list (generic keys stand for the left ones), none of them down.
  for (uint8_t vk : {0x11, 0xA2, 0xA3, 0x10, 0x12, 0xA4, 0xA5, 0x5B, 0x5C}) desk_->keybd_event(vk, 0, kKeyUp, kInjectionTag);
  ASSERT_TRUE(input::inject_input(input::PointerButton{input::MouseButton::Forward, false}));
  int kb = desk_->xtest_keyboard_device();
  int ptr = desk_->xtest_pointer_device();
  std::vector<RawEvent> want;
  for (uint32_t kc : {37u, 37u, 105u, 50u, 64u, 64u, 108u, 133u, 134u}) want.push_back({XI_RawKeyRelease, kb, kc});
  want.push_back({XI_RawButtonRelease, ptr, 9});
  auto got = watcher_->collect(want.size());
  EXPECT_EQ(got, want);
  expect_all_ours(got);
}

TEST_F(X11DesktopTest, LockStatesSetAndReadBack) {
  input::PeerPlatformScope windows(input::kPlatformWindows);
  for (bool on : {true, false, true, false}) {
    ASSERT_TRUE(input::inject_input(input::StateSync{{}, {}, input::LockState{on, on, on}}));
    desk_->sync();
    EXPECT_EQ(desk_->key_state(kVkCapital) & 1, on ? 1 : 0);
    EXPECT_EQ(desk_->key_state(kVkNumLock) & 1, on ? 1 : 0);
    EXPECT_EQ(desk_->key_state(kVkScroll) & 1, on ? 1 : 0);
    XkbStateRec st{};
    XkbGetState(watcher_->display(), XkbUseCoreKbd, &st);
    EXPECT_EQ((st.locked_mods & LockMask) != 0, on);
  }
  // A remote Caps press toggles once.
  ASSERT_TRUE(input::inject_input(Key{HidKey{7, 0x39}, true}));
  ASSERT_TRUE(input::inject_input(Key{HidKey{7, 0x39}, false}));
  desk_->sync();
  EXPECT_EQ(desk_->key_state(kVkCapital) & 1, 1);
  EXPECT_TRUE(watcher_->collect(0).empty());  // lock changes make no key events
}

TEST_F(X11DesktopTest, WarpPositionAndMotion) {
  ASSERT_TRUE(input::warp_pointer(100, 200));
  desk_->sync();
  auto p = input::current_pointer_position();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->x, 100.0);
  EXPECT_EQ(p->y, 200.0);
  ASSERT_TRUE(input::inject_pointer_motion(10, 5));  // no peer platform: unscaled
  desk_->sync();
  p = input::current_pointer_position();
  EXPECT_EQ(p->x, 110.0);
  EXPECT_EQ(p->y, 205.0);
  // Absolute placement reaches the last pixel of the desktop.
  ASSERT_TRUE(input::inject_pointer_motion(5000, 5000));
  desk_->sync();
  p = input::current_pointer_position();
  EXPECT_EQ(p->x, 1919.0);
  EXPECT_EQ(p->y, 1079.0);
  auto got = watcher_->collect(1, true);
  EXPECT_FALSE(got.empty());
  expect_all_ours(got);
  InputRecord rel = MouseInput{-9, -4, 0, kMouseMove, 0, kInjectionTag};
  ASSERT_EQ(desk_->send_input(std::span(&rel, 1)), 1u);
  desk_->sync();
  EXPECT_EQ(desk_->cursor_pos(), (PixelPoint{1910, 1075}));
}

TEST_F(X11DesktopTest, MonitorsAndDpi) {
  auto d = input::list_pointer_displays();
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(*d, (std::vector<sharing::EdgeMonitorRect>{{0, 0, 960, 1080}, {960, 0, 960, 1080}}));
  auto monitors = desk_->enumerate_monitors();
  ASSERT_TRUE(monitors);
  ASSERT_EQ(monitors->size(), 2u);
  EXPECT_EQ(input::monitor_dpi_scale((*monitors)[0].handle), 1.0);
  EXPECT_EQ(input::monitor_dpi_scale((*monitors)[1].handle), 2.0);
  EXPECT_EQ(desk_->monitor_from_point({1500, 10})->handle, (*monitors)[1].handle);
  EXPECT_EQ(desk_->monitor_from_point({-50, 10})->handle, (*monitors)[0].handle);
  EXPECT_EQ(desk_->virtual_desktop(), (DesktopBounds{0, 0, 1920, 1080}));
  EXPECT_EQ(desk_->system_dpi(), 100u);
  EXPECT_EQ(desk_->mouse_speed(), 10u);
  // Warp onto the right edge of the 192-DPI monitor.
  auto g = input::warp_to_entry_edge(sharing::EdgeDirection::Right, 0.5);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->entry.monitor_index, 1u);
  desk_->sync();
  EXPECT_EQ(desk_->cursor_pos(), (PixelPoint{1919 - 32, 540}));
}

TEST_F(X11DesktopTest, MouseSpeedFollowsPointerAcceleration) {
  struct Case {
    const char* accel;
    uint32_t speed;
  };
  // The server default 2/1 is speed 10; the factor scales with the acceleration.
  for (const auto& c : {Case{"1/1", 6}, Case{"4/1", 14}, Case{"7/1", 20}, Case{"2/1", 10}}) {
    ASSERT_TRUE((*server_)->run({"xset", "m", c.accel, "4"}));
    EXPECT_EQ(desk_->mouse_speed(), c.speed) << c.accel;
  }
}

TEST_F(X11DesktopTest, WheelClicksAndButtons) {
  ASSERT_TRUE(input::inject_input(input::Wheel{0, 180}));  // one click, 60 carried
  ASSERT_TRUE(input::inject_input(input::Wheel{0, 60}));   // completes the second
  ASSERT_TRUE(input::inject_input(input::Wheel{0, -120}));
  ASSERT_TRUE(input::inject_input(input::Wheel{-120, 0}));
  ASSERT_TRUE(input::inject_input(input::Wheel{240, 0}));
  ASSERT_TRUE(input::inject_input(input::PointerButton{input::MouseButton::Back, true}));
  ASSERT_TRUE(input::inject_input(input::PointerButton{input::MouseButton::Back, false}));
  ASSERT_TRUE(input::inject_input(input::PointerButton{input::MouseButton::Right, true}));
  desk_->sync();
  EXPECT_TRUE(desk_->async_key_down(kVkRightButton));
  ASSERT_TRUE(input::inject_input(input::PointerButton{input::MouseButton::Right, false}));
  int dev = desk_->xtest_pointer_device();
  std::vector<RawEvent> want;
  for (uint32_t b : {4u, 4u, 5u, 6u, 7u, 7u, 8u, 3u}) {
    want.push_back({XI_RawButtonPress, dev, b});
    want.push_back({XI_RawButtonRelease, dev, b});
  }
  auto got = watcher_->collect(want.size());
  EXPECT_EQ(got, want);
  expect_all_ours(got);
}

}  // namespace
}  // namespace danvelo::platform::x11
