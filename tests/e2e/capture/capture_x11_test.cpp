// Capture against a private Xvfb (displays :500-:519): the faker plays the user's hands through
// Xvfb's own devices, a second client owns a test window, the recording sink stands in for
// the sharing service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "input/capture_fixture.h"
#include "input/injector.h"
#include "input/key_mapping.h"
#include "platform/x11/absolute_pointer.h"
#include "platform/x11/x11_capture.h"
#include "platform/x11/x11_desktop.h"
#include "platform/xvfb_server.h"
#include "tools/fake_input.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace danvelo::input::testing {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kKeycodeA = 38, kKeycodeB = 56, kKeycodeEscape = 9;
const KeyboardKey kA = HidKey{7, 0x04};
const KeyboardKey kB = HidKey{7, 0x05};

class X11CaptureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new std::optional<danvelo::testing::XvfbServer>(danvelo::testing::XvfbServer::start(500, 519));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(server_->has_value()) << "Xvfb did not start";
    const std::string& name = (*server_)->name();
    log_dir_ = std::filesystem::temp_directory_path() / ("dv-capture-x11-" + std::to_string(::getpid()));
    std::filesystem::create_directories(log_dir_);
    sim_ = platform::sim::install_sim_platform();
    sim_.env->set("CHRONIK_DIR", log_dir_.string());
    diagnostics::reset_logging_for_test();
    reset_capture_shared_for_test();
    reset_injector_state_for_test();
    ASSERT_TRUE(platform::x11::install_x11_desktop(name).has_value());
    capture_ = platform::x11::X11Capture::create(name, platform::x11::own_event_queue());
    platform::install_capture_backend(capture_);
    auto hands = tools::PhysicalInput::open(name);
    ASSERT_TRUE(hands.has_value()) << hands.error();
    hands_ = std::move(*hands);
    other_ = XOpenDisplay(name.c_str());
    ASSERT_NE(other_, nullptr);
    platform::desktop()->cursor->set_cursor_pos(400, 300);

    service_ = new_capture_service();
    ASSERT_TRUE(install_capture_sink(*service_, sink_).has_value());
    auto st = start_capture_service(*service_);
    ASSERT_TRUE(st.has_value()) << st.error();
  }

  void TearDown() override {
    service_.reset();
    hands_.reset();
    if (other_) XCloseDisplay(other_);
    platform::reset_capture_backend();
    platform::reset_desktop();
    reset_capture_shared_for_test();
    platform::x11::own_event_queue().clear();
    diagnostics::reset_logging_for_test();
    platform::reset();
    std::filesystem::remove_all(log_dir_);
  }

  template <class Pred>
  static bool eventually(Pred p, std::chrono::milliseconds timeout = 3000ms) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (p()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return p();
  }

  void tap(unsigned keycode) {
    hands_->key(keycode, true);
    hands_->key(keycode, false);
  }

  // The Key payloads the sink was given, in order.
  std::vector<Key> forwarded_keys() {
    std::vector<Key> out;
    for (const auto& c : sink_->calls())
      if (const auto* p = std::get_if<InputPayload>(&c))
        if (const auto* k = std::get_if<Key>(p)) out.push_back(*k);
    return out;
  }
  bool forwarded(const Key& key) {
    for (const auto& k : forwarded_keys())
      if (k == key) return true;
    return false;
  }

  void remote_on() {
    auto st = set_remote_control_capture(*service_, true);
    ASSERT_TRUE(st.has_value()) << st.error();
    ASSERT_TRUE(eventually([&] { return capture_->grabbed(); }));
  }

  platform::PixelPoint pointer() {
    Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(other_, DefaultRootWindow(other_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }

  static std::optional<danvelo::testing::XvfbServer>* server_;
  std::filesystem::path log_dir_;
  platform::sim::SimPlatform sim_;
  std::shared_ptr<platform::x11::X11Capture> capture_;
  std::unique_ptr<tools::PhysicalInput> hands_;
  Display* other_ = nullptr;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<CaptureService> service_;
};

std::optional<danvelo::testing::XvfbServer>* X11CaptureTest::server_ = nullptr;

TEST_F(X11CaptureTest, RealInputReachesTheSink) {
  // Outside remote control, motion is shown for edge detection.
  hands_->move(5, 3);
  ASSERT_TRUE(sink_->wait_for_count(1));
  auto observed = std::get<ObserveCall>(sink_->calls()[0]);
  EXPECT_EQ(observed.dx, 5);
  EXPECT_EQ(observed.dy, 3);
  EXPECT_EQ(observed.x, 405);
  EXPECT_EQ(observed.y, 303);

  remote_on();
  sink_->clear();
  tap(kKeycodeA);
  hands_->button(1, true);
  hands_->button(1, false);
  hands_->move(-2, 4);
  ASSERT_TRUE(eventually([&] { return sink_->calls().size() >= 6; }));
  // Wheel clicks come through plain XTest from another client: real input too. (Requests of
  // two clients are not ordered, hence sent after the rest has arrived.)
  XTestFakeButtonEvent(other_, 4, True, CurrentTime);
  XTestFakeButtonEvent(other_, 4, False, CurrentTime);
  XFlush(other_);
  ASSERT_TRUE(eventually([&] { return sink_->calls().size() >= 7; }));
  auto calls = sink_->calls();
  std::vector<InputPayload> queued;
  std::vector<std::pair<int32_t, int32_t>> motion;
  for (const auto& c : calls) {
    if (const auto* p = std::get_if<InputPayload>(&c)) queued.push_back(*p);
    if (const auto* m = std::get_if<PointerCall>(&c)) motion.emplace_back(m->dx, m->dy);
    // The lock state comes before the first queued event.
    if (const auto* l = std::get_if<LockCall>(&c)) {
      EXPECT_TRUE(queued.empty());
      EXPECT_EQ(l->locks, LockState{});
    }
  }
  EXPECT_EQ(queued, (std::vector<InputPayload>{Key{kA, true}, Key{kA, false}, PointerButton{MouseButton::Left, true},
                                               PointerButton{MouseButton::Left, false}, Wheel{0, 120}}));
  EXPECT_EQ(motion, (std::vector<std::pair<int32_t, int32_t>>{{-2, 4}}));
  EXPECT_GE(capture_status_snapshot(*service_).raw_input_batches, 5u);
}

// A device with absolute X/Y moves by the change of its position; its first event after a pause
// or another device's event moves nothing; a relative device in between moves as always.
TEST_F(X11CaptureTest, AbsoluteDeviceMovesByItsDisplacement) {
  capture_->treat_as_absolute_for_test("Xvfb mouse");
  remote_on();
  sink_->clear();
  auto motion = [&] {
    std::vector<std::pair<int32_t, int32_t>> out;
    for (const auto& c : sink_->calls())
      if (const auto* m = std::get_if<PointerCall>(&c)) out.emplace_back(m->dx, m->dy);
    return out;
  };
  auto until_moves = [&](size_t n) { ASSERT_TRUE(eventually([&] { return motion().size() >= n; })) << motion().size(); };
  hands_->move_to(1000, 300);  // the first: a position, no motion
  hands_->move_to(1010, 290);
  hands_->move_to(1004, 290);
  until_moves(2);
  XTestFakeRelativeMotionEvent(other_, 3, 4, CurrentTime);  // a relative device
  XFlush(other_);
  until_moves(3);
  hands_->move_to(500, 500);  // back on the absolute device: starts anew
  hands_->move_to(505, 500);
  until_moves(4);
  std::this_thread::sleep_for(std::chrono::milliseconds(platform::x11::kAbsoluteStrokePauseMs + 50));
  hands_->move_to(1900, 1000);  // after a pause: starts anew
  hands_->move_to(1890, 1001);
  until_moves(5);
  EXPECT_EQ(motion(), (std::vector<std::pair<int32_t, int32_t>>{{10, -10}, {-6, 0}, {3, 4}, {5, 0}, {-10, 1}}));
}

// Positions sent through a relative device (XTEST's absolute motion as `xdotool mousemove` sends
// it, the Xvfb mouse's absolute valuators as a VNC server sends them) move by the pointer's
// displacement, the first of a stroke not at all; relative motion through either moves as
// reported; a sweep back to the left moves the whole way. Each step waits for the capture's warp
// back to the held point: before it the position tells nothing, and a device that changes kind
// right then is read as it last showed.
TEST_F(X11CaptureTest, PositionsThroughARelativeDeviceMoveByTheirDisplacement) {
  remote_on();
  sink_->clear();
  const platform::PixelPoint held = pointer();
  auto xtest_to = [&](int x, int y) {
    XTestFakeMotionEvent(other_, -1, x, y, CurrentTime);
    XFlush(other_);
  };
  auto xtest_by = [&](int dx, int dy) {
    XTestFakeRelativeMotionEvent(other_, dx, dy, CurrentTime);
    XFlush(other_);
  };
  using Move = std::pair<int32_t, int32_t>;
  struct Step {
    std::function<void()> send;
    std::optional<Move> moves;  // none: the first of a stroke
  };
  std::vector<Step> steps = {
      {[&] { xtest_to(1000, 300); }, std::nullopt},
      {[&] { xtest_to(1010, 290); }, Move{10, -10}},
      {[&] { xtest_to(1004, 290); }, Move{-6, 0}},
      {[&] { xtest_by(3, 4); }, Move{3, 4}},
      {[&] { hands_->move_to(500, 500); }, std::nullopt},
      {[&] { hands_->move_to(505, 500); }, Move{5, 0}},
      {[&] { hands_->move(-2, 4); }, Move{-2, 4}},
      {[&] { xtest_to(1000, 400); }, std::nullopt},
  };
  for (int x = 900; x >= 0; x -= 100) steps.push_back({[&, x] { xtest_to(x, 400); }, Move{-100, 0}});
  auto motion = [&] {
    std::vector<Move> out;
    for (const auto& c : sink_->calls())
      if (const auto* m = std::get_if<PointerCall>(&c)) out.emplace_back(m->dx, m->dy);
    return out;
  };
  std::vector<Move> want;
  for (const auto& step : steps) {
    step.send();
    if (!step.moves) continue;
    want.push_back(*step.moves);
    ASSERT_TRUE(eventually([&] { return motion().size() >= want.size(); })) << motion().size();
    ASSERT_TRUE(eventually([&] { return pointer() == held; }));
  }
  EXPECT_EQ(motion(), want);
}

TEST_F(X11CaptureTest, OwnInjectionsAreSkippedOtherXTestInputIsReal) {
  remote_on();
  PeerPlatformScope windows_peer(kPlatformWindows);
  ASSERT_TRUE(system_injector().inject_input(Key{kA, true}).has_value());
  ASSERT_TRUE(system_injector().inject_input(Key{kA, false}).has_value());
  ASSERT_TRUE(system_injector().inject_input(PointerButton{MouseButton::Right, true}).has_value());
  ASSERT_TRUE(system_injector().inject_input(PointerButton{MouseButton::Right, false}).has_value());
  // The same kind of request from someone else's client.
  XTestFakeKeyEvent(other_, kKeycodeB, True, CurrentTime);
  XTestFakeKeyEvent(other_, kKeycodeB, False, CurrentTime);
  XFlush(other_);
  ASSERT_TRUE(eventually([&] { return forwarded(Key{kB, false}); }));
  EXPECT_EQ(forwarded_keys(), (std::vector<Key>{Key{kB, true}, Key{kB, false}}));
  for (const auto& c : sink_->calls())
    if (const auto* p = std::get_if<InputPayload>(&c)) {
      EXPECT_FALSE(std::holds_alternative<PointerButton>(*p));
    }
  // Every echo was consumed, and none of our events was forwarded.
  EXPECT_TRUE(eventually([&] { return platform::x11::own_event_queue().pending(base::MonoClock::now()) == 0; }));
  EXPECT_EQ(forwarded_keys(), (std::vector<Key>{Key{kB, true}, Key{kB, false}}));
}

TEST_F(X11CaptureTest, SuppressedInputReachesTheSinkButNoWindow) {
  int screen = DefaultScreen(other_);
  Window w = XCreateSimpleWindow(other_, RootWindow(other_, screen), 0, 0, 1920, 1080, 0, 0, 0);
  XSelectInput(other_, w, KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | StructureNotifyMask);
  XMapWindow(other_, w);
  XSync(other_, False);
  XEvent e;
  do XNextEvent(other_, &e);
  while (e.type != MapNotify);
  XSetInputFocus(other_, w, RevertToParent, CurrentTime);
  XSync(other_, False);
  std::vector<int> types;
  auto window_events = [&] {
    types.clear();
    XSync(other_, False);
    while (XPending(other_)) {
      XNextEvent(other_, &e);
      if (e.type == KeyPress || e.type == KeyRelease || e.type == ButtonPress || e.type == ButtonRelease || e.type == MotionNotify)
        types.push_back(e.type);
    }
    return types;
  };

  // Without suppression the window gets the keystroke (and the drain drops it).
  tap(kKeycodeA);
  hands_->sync();
  bool pressed = false;
  ASSERT_TRUE(eventually([&] {
    for (int t : window_events()) {
      pressed = pressed || t == KeyPress;
      if (pressed && t == KeyRelease) return true;
    }
    return false;
  }));
  ASSERT_TRUE(eventually([&] { return capture_status_snapshot(*service_).captured_events == 2; }));

  remote_on();
  platform::PixelPoint before = pointer();
  sink_->clear();
  tap(kKeycodeB);
  hands_->button(3, true);
  hands_->button(3, false);
  hands_->move(30, 20);
  ASSERT_TRUE(eventually([&] { return forwarded(Key{kB, false}) && sink_->calls().size() >= 6; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_THAT(window_events(), ::testing::IsEmpty());
  EXPECT_EQ(pointer(), before);  // kept still while confined
  size_t motions = 0;
  for (const auto& c : sink_->calls()) motions += std::holds_alternative<PointerCall>(c);
  EXPECT_EQ(motions, 1u);

  ASSERT_TRUE(set_remote_control_capture(*service_, false).has_value());
  ASSERT_TRUE(eventually([&] { return !capture_->grabbed(); }));
  tap(kKeycodeA);
  ASSERT_TRUE(eventually([&] { return !window_events().empty(); }));
  XDestroyWindow(other_, w);
}

TEST_F(X11CaptureTest, ACompetingGrabIsRetriedThenReported) {
  auto grab_keyboard = [&] {
    return XGrabKeyboard(other_, DefaultRootWindow(other_), False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
  };
  // Released after a while: the retries win.
  ASSERT_TRUE(grab_keyboard());
  ASSERT_TRUE(set_remote_control_capture(*service_, true).has_value());
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(capture_->grabbed());
  XUngrabKeyboard(other_, CurrentTime);
  XFlush(other_);
  ASSERT_TRUE(eventually([&] { return capture_->grabbed(); }));
  EXPECT_TRUE(capture_status_snapshot(*service_).remote_control_active);
  ASSERT_TRUE(set_remote_control_capture(*service_, false).has_value());
  ASSERT_TRUE(eventually([&] { return !capture_->grabbed(); }));

  // Held for good: remote control ends with the reason instead of pretending.
  ASSERT_TRUE(grab_keyboard());
  XSync(other_, False);
  ASSERT_TRUE(set_remote_control_capture(*service_, true).has_value());
  ASSERT_TRUE(eventually([&] { return capture_status_snapshot(*service_).last_error.has_value(); }, 5s));
  auto st = capture_status_snapshot(*service_);
  EXPECT_FALSE(st.remote_control_active);
  EXPECT_FALSE(capture_->grabbed());
  EXPECT_FALSE(st.suppression_active);
  EXPECT_EQ(st.last_error, "failed to suppress local input: input devices are grabbed by another client (os error 16)");
  XUngrabKeyboard(other_, CurrentTime);
  XFlush(other_);
}

TEST_F(X11CaptureTest, HeldKeysRepeatWhileGrabbed) {
  remote_on();
  hands_->key(kKeycodeB, true);
  // The server's auto-repeat starts after 660 ms and repeats every 40 ms.
  ASSERT_TRUE(eventually([&] {
    size_t downs = 0;
    for (const auto& k : forwarded_keys()) downs += k == Key{kB, true};
    return downs >= 3;
  }));
  hands_->key(kKeycodeB, false);
  ASSERT_TRUE(eventually([&] { return forwarded(Key{kB, false}); }));
}

TEST_F(X11CaptureTest, ThreeEscapesReleaseEverythingAndCentreTheCursor) {
  remote_on();
  // The drain takes each press and release (pushed by the hook while suppressed) before the
  // next press, as a person's presses would be.
  for (uint64_t drained : {2u, 4u}) {
    tap(kKeycodeEscape);
    ASSERT_TRUE(eventually([&] { return capture_status_snapshot(*service_).captured_events >= drained; }));
  }
  tap(kKeycodeEscape);
  ASSERT_TRUE(eventually([&] { return capture_status_snapshot(*service_).emergency_releases == 1; }));
  ASSERT_TRUE(eventually([&] { return !capture_->grabbed(); }));
  auto st = capture_status_snapshot(*service_);
  EXPECT_FALSE(st.remote_control_active);
  EXPECT_FALSE(st.suppression_active);
  EXPECT_EQ(pointer(), (platform::PixelPoint{960, 540}));
  ASSERT_TRUE(eventually([&] {
    auto calls = sink_->calls();
    return !calls.empty() && std::holds_alternative<ErrorCall>(calls.back());
  }));
  EXPECT_EQ(std::get<ErrorCall>(sink_->calls().back()).message, "ERR_USER_EMERGENCY_STOP");
  // Two presses reached the peer; the third did not.
  size_t downs = 0;
  for (const auto& k : forwarded_keys()) downs += k == Key{HidKey{7, 0x29}, true};
  EXPECT_EQ(downs, 2u);
}

// A server that goes away ends the capture thread with an error instead of the process.
TEST(X11CaptureLost, ConnectionLossEndsTheCaptureThread) {
  auto started = danvelo::testing::XvfbServer::start(520, 529);
  ASSERT_TRUE(started.has_value()) << "Xvfb did not start";
  auto server = std::make_unique<danvelo::testing::XvfbServer>(std::move(*started));
  reset_capture_shared_for_test();
  auto desk = platform::sim::install_sim_desktop();
  auto capture = platform::x11::X11Capture::create(server->name(), platform::x11::own_event_queue());
  platform::install_capture_backend(capture);
  auto service = new_capture_service();
  ASSERT_TRUE(start_capture_service(*service).has_value());
  server.reset();
  auto end = std::chrono::steady_clock::now() + 5s;
  while (capture_status_snapshot(*service).running && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  auto st = capture_status_snapshot(*service);
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.last_error, "input hook message loop failed: X connection lost (os error 32)");
  EXPECT_TRUE(stop_capture_service(*service).has_value());
  service.reset();
  platform::reset_capture_backend();
  platform::reset_desktop();
  reset_capture_shared_for_test();
}

}  // namespace
}  // namespace danvelo::input::testing
