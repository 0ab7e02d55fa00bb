#include "input/capture_drain.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "input/capture_emergency.h"
#include "input/capture_fixture.h"
#include "input/capture_hook.h"
#include "input/key_mapping.h"

namespace danvelo::input::testing {
namespace {

using namespace platform;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const KeyboardKey kA = HidKey{7, 0x04};
const KeyboardKey kB = HidKey{7, 0x05};

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

template <class T>
std::vector<T> calls_of(const std::vector<SinkCall>& calls) {
  std::vector<T> out;
  for (const auto& c : calls)
    if (const auto* t = std::get_if<T>(&c)) out.push_back(*t);
  return out;
}

TEST_F(CaptureTest, FullQueueDropsAndLogsTotalsOneToThreeThenEvery500th) {
  auto [tx, rx] = make_capture_queue();
  capture_shared().event_sender.store(std::move(tx));
  for (int i = 0; i < 4096 + 1000; ++i) push_capture_event(Wheel{0, 120});
  EXPECT_EQ(rx->size(), 4096u);
  EXPECT_EQ(capture_shared().dropped_events.load(), 1000u);
  std::string log = app_log();
  for (int total : {1, 2, 3, 500, 1000})
    EXPECT_EQ(count_of(log, "event=event_dropped reason=queue_full dropped_total=" + std::to_string(total) + "\n"), 1u) << total;
  for (int total : {4, 499, 501, 999}) EXPECT_EQ(count_of(log, "dropped_total=" + std::to_string(total) + "\n"), 0u) << total;
  EXPECT_EQ(count_of(log, "event=event_dropped"), 5u);
}

TEST_F(CaptureTest, KeyReportedTwiceWithin10msIsForwardedOnce) {
  start_with_sink();
  ASSERT_TRUE(set_remote_control_capture(*service_, true).has_value());
  // Suppressed: the hook pushes the keystroke and raw input reports it too.
  capture_->send_all(physical_key(0x41, 0x1E, true));
  ASSERT_TRUE(capture_->wait_idle());
  ASSERT_TRUE(sink_->wait_for_count(2));  // lock state + key
  ASSERT_TRUE(eventually([&] { return capture_status_snapshot(*service_).captured_events == 2; }));

  desk_->clock().advance(9ms);
  push_capture_event(Key{kA, true});  // within the window of the accepted one
  ASSERT_TRUE(eventually([&] { return capture_status_snapshot(*service_).captured_events == 3; }));
  desk_->clock().advance(10ms);
  push_capture_event(Key{kA, true});
  ASSERT_TRUE(sink_->wait_for_count(3));
  push_capture_event(Key{kB, true});
  push_capture_event(Key{kA, true});  // a different key came between
  ASSERT_TRUE(sink_->wait_for_count(5));
  ASSERT_TRUE(eventually([&] { return capture_status_snapshot(*service_).captured_events == 6; }));

  auto keys = calls_of<InputPayload>(sink_->calls());
  EXPECT_THAT(keys, ElementsAre(InputPayload{Key{kA, true}}, InputPayload{Key{kA, true}}, InputPayload{Key{kB, true}},
                                InputPayload{Key{kA, true}}));
  EXPECT_TRUE(eventually([&] { return capture_status_snapshot(*service_).forwarded_events == 4; }));
  EXPECT_EQ(capture_status_snapshot(*service_).raw_input_batches, 1u);
  // Counted on the way, logged only when the drain ends.
  auto& counts = capture_shared().key_counts;
  EXPECT_EQ(counts.drain_key_dedup_dropped.load(), 2u);
  EXPECT_EQ(counts.drain_key.load(), 4u);
  EXPECT_EQ(count_of(app_log(), "event=key_path_counts"), 0u);
  ASSERT_TRUE(stop_capture_service(*service_).has_value());
  std::string log = app_log();
  EXPECT_EQ(count_of(log, "event=key_path_counts kbd_hook=1 raw_key=1 drain_key=4 drain_key_dedup_dropped=2"), 1u) << log;
  EXPECT_THAT(log, Not(HasSubstr("usage")));  // no key identities in the log
  // The keystroke never reached other applications.
  EXPECT_TRUE(capture_->passed().empty());
}

TEST_F(CaptureTest, OneLockStateBeforeTheFirstForwardedEventOfEachRemoteSpell) {
  desk_->with_state([](auto& s) {
    s.caps_lock = true;
    s.scroll_lock = true;
  });
  start_with_sink();
  ASSERT_TRUE(set_remote_control_capture(*service_, true).has_value());
  push_capture_event(PointerButton{MouseButton::Left, true});
  push_capture_event(PointerButton{MouseButton::Left, false});
  ASSERT_TRUE(sink_->wait_for_count(3));
  ASSERT_TRUE(set_remote_control_capture(*service_, false).has_value());
  ASSERT_TRUE(set_remote_control_capture(*service_, true).has_value());
  push_capture_event(Wheel{0, -120});
  ASSERT_TRUE(sink_->wait_for_count(5));
  auto calls = sink_->calls();
  ASSERT_EQ(calls.size(), 5u);
  LockState locks{true, false, true};
  EXPECT_EQ(std::get<LockCall>(calls[0]).locks, locks);
  EXPECT_EQ(std::get<InputPayload>(calls[1]), (InputPayload{PointerButton{MouseButton::Left, true}}));
  EXPECT_EQ(std::get<InputPayload>(calls[2]), (InputPayload{PointerButton{MouseButton::Left, false}}));
  EXPECT_EQ(std::get<LockCall>(calls[3]).locks, locks);
  EXPECT_EQ(std::get<InputPayload>(calls[4]), (InputPayload{Wheel{0, -120}}));
}

TEST_F(CaptureTest, RemotePointerMotionGoesStraightToTheSinkAndButtonsInOrder) {
  start_with_sink();
  ASSERT_TRUE(set_remote_control_capture(*service_, true).has_value());
  capture_->send_all({MouseHookEvent{kWmLButtonDown, {0, 0}, 0, 0, 0},
                      RawInputReport{RawMouseReport{0, kRiMouseLeftDown | kRiMouseWheel, 120, 4, -1, 0}}});
  ASSERT_TRUE(sink_->wait_for_count(4));
  auto calls = sink_->calls();
  EXPECT_EQ(std::get<PointerCall>(calls[0]).dx, 4);  // on the capture thread, before the queue
  EXPECT_EQ(std::get<PointerCall>(calls[0]).dy, -1);
  EXPECT_EQ(calls_of<InputPayload>(calls),
            (std::vector<InputPayload>{PointerButton{MouseButton::Left, true}, Wheel{0, 120}}));
  EXPECT_EQ(capture_->swallowed(), 1u);
  EXPECT_EQ(capture_status_snapshot(*service_).captured_events, 2u);  // the move never entered the queue

  // A failing pointer route ends remote control.
  sink_->pointer_error = "ERR_SHARING_POINTER_ROUTE_LOCKED";
  desk_->clear_injected();
  capture_->send(RawInputReport{RawMouseReport{0, 0, 0, 1, 1, 0}});
  ASSERT_TRUE(capture_->wait_idle());
  EXPECT_FALSE(capture_shared().remote_control_active.load());
  EXPECT_FALSE(capture_shared().suppression_active.load());
  EXPECT_EQ(desk_->with_state([](auto& s) { return s.clip; }), std::nullopt);
  EXPECT_EQ(released_vks().size(), 9u);
  EXPECT_THAT(app_log(), HasSubstr("forward_pointer failed: ERR_SHARING_POINTER_ROUTE_LOCKED"));
}

TEST_F(CaptureTest, RemoteKeysGoOnFromThePushingThreadUnlessTheDrainHoldsEarlierOnes) {
  std::mutex m;
  std::condition_variable cv;
  bool hold = false;
  std::vector<std::thread::id> handled_on;
  sink_->on_input = [&] {
    std::unique_lock lock(m);
    handled_on.push_back(std::this_thread::get_id());
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
  };
  start_with_sink();
  ASSERT_TRUE(set_remote_control_capture(*service_, true).has_value());
  // Nothing queued: forwarded before the push returns, on the pushing thread.
  ASSERT_TRUE(eventually([] { return capture_drain_waiting_for_test(); }));
  push_capture_event(Key{kA, true});
  ASSERT_EQ(sink_->calls().size(), 2u);  // lock state + key
  EXPECT_EQ(handled_on.at(0), std::this_thread::get_id());

  // The drain holds an event taken from the queue: a later key waits in the queue behind it.
  {
    std::lock_guard lock(m);
    hold = true;
  }
  ASSERT_EQ(capture_shared().event_sender.try_send(Key{kB, true}), SendOutcome::Sent);
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 2s, [&] { return handled_on.size() == 2; }));
  }
  auto pushed = std::async(std::launch::async, [] { push_capture_event(Key{kA, false}); });
  const bool returned = pushed.wait_for(2s) == std::future_status::ready;
  {
    std::lock_guard lock(m);
    hold = false;
  }
  cv.notify_all();
  EXPECT_TRUE(returned) << "the push waited for the drain";
  ASSERT_TRUE(sink_->wait_for_count(4));
  EXPECT_EQ(calls_of<InputPayload>(sink_->calls()),
            (std::vector<InputPayload>{Key{kA, true}, Key{kB, true}, Key{kA, false}}));
  std::lock_guard lock(m);
  ASSERT_EQ(handled_on.size(), 3u);
  EXPECT_EQ(handled_on[1], handled_on[2]);  // both on the drain thread
  EXPECT_NE(handled_on[1], std::this_thread::get_id());
}

TEST_F(CaptureTest, LocalMotionIsObservedForEdgesWithTheCursorPosition) {
  service_ = new_capture_service();
  ASSERT_TRUE(start_capture_service(*service_).has_value());  // no sink yet
  push_capture_event(PointerMove{5, 0});
  ASSERT_TRUE(eventually([&] { return capture_status_snapshot(*service_).last_error.has_value(); }));
  EXPECT_EQ(capture_status_snapshot(*service_).last_error,
            "pointer edge observation failed: remote input forwarder is unavailable");

  ASSERT_TRUE(install_capture_sink(*service_, sink_).has_value());
  push_capture_event(PointerMove{-3, 7});
  ASSERT_TRUE(sink_->wait_for_count(1));
  auto observed = std::get<ObserveCall>(sink_->calls()[0]);
  EXPECT_EQ((std::array{observed.x, observed.y, observed.dx, observed.dy}), (std::array{100, 200, -3, 7}));

  sink_->observe_error = "ERR_SHARING_LAYOUT_LOCKED";
  push_capture_event(PointerMove{1, 1});
  ASSERT_TRUE(eventually([&] {
    return capture_status_snapshot(*service_).last_error == "pointer edge observation failed: ERR_SHARING_LAYOUT_LOCKED";
  }));
  EXPECT_EQ(capture_status_snapshot(*service_).forwarded_events, 0u);
}

TEST_F(CaptureTest, MotionThatStartsAHandoffIsNotForwarded) {
  sink_->on_observe = [] { capture_force_enable_remote_control(); };  // as the edge handoff would
  start_with_sink();
  push_capture_event(PointerMove{9, 0});
  ASSERT_TRUE(eventually([&] { return capture_status_snapshot(*service_).captured_events == 1; }));
  push_capture_event(PointerButton{MouseButton::Left, true});
  ASSERT_TRUE(sink_->wait_for_count(3));
  auto calls = sink_->calls();
  EXPECT_TRUE(std::holds_alternative<ObserveCall>(calls[0]));
  EXPECT_TRUE(std::holds_alternative<LockCall>(calls[1]));
  EXPECT_EQ(std::get<InputPayload>(calls[2]), (InputPayload{PointerButton{MouseButton::Left, true}}));
  EXPECT_TRUE(eventually([&] { return capture_status_snapshot(*service_).forwarded_events == 1; }));
}

TEST_F(CaptureTest, ForwardingFailureEndsRemoteControlOnly) {
  start_with_sink();
  ASSERT_TRUE(set_remote_control_capture(*service_, true).has_value());
  sink_->input_error = "ERR_SHARING_QUEUE_FULL";
  push_capture_event(Key{kA, true});
  // The error is recorded last, after remote control and suppression end.
  ASSERT_TRUE(eventually([&] { return capture_status_snapshot(*service_).last_error.has_value(); }));
  EXPECT_FALSE(capture_shared().remote_control_active.load());
  auto st = capture_status_snapshot(*service_);
  EXPECT_TRUE(st.running);
  EXPECT_FALSE(st.suppression_active);
  EXPECT_EQ(st.last_error, "remote input forwarding failed: ERR_SHARING_QUEUE_FULL");
  EXPECT_EQ(st.forwarded_events, 0u);
}

TEST_F(CaptureTest, LoopbackInjectsAndReleasesHeldKeysWhenItEnds) {
  start_with_sink();
  ASSERT_TRUE(set_local_loopback(*service_, true).has_value());
  desk_->clear_injected();
  push_capture_event(Key{kA, true});
  ASSERT_TRUE(eventually([&] { return capture_status_snapshot(*service_).injected_events == 1; }));
  EXPECT_EQ(injected().size(), 1u);

  // No further event arrives: the drain's periodic wake (every 20 ms) releases the key.
  ASSERT_TRUE(set_local_loopback(*service_, false).has_value());
  ASSERT_TRUE(eventually([&] { return capture_status_snapshot(*service_).injected_events == 2; }, 500ms));
  auto records = injected();
  ASSERT_EQ(records.size(), 2u);
  const auto& up = std::get<KeyboardInput>(records[1]);
  EXPECT_TRUE(up.flags & kKeyUp);
  EXPECT_EQ(up.extra_info, kInjectionTag);
  EXPECT_TRUE(sink_->calls().empty());
}

TEST_F(CaptureTest, LoopbackOfAKeyWithoutScanCodeEndsBothModes) {
  start_with_sink();
  ASSERT_TRUE(set_local_loopback(*service_, true).has_value());
  push_capture_event(Key{HidKey{7, 0x03}, true});
  ASSERT_TRUE(eventually([&] { return capture_status_snapshot(*service_).last_error.has_value(); }));
  auto st = capture_status_snapshot(*service_);
  EXPECT_EQ(st.last_error, "local loopback input unsupported: input payload is not supported by this backend");
  EXPECT_FALSE(st.loopback_active);
  EXPECT_FALSE(st.suppression_active);

  // Pause has no plain scan code but is injectable.
  ASSERT_TRUE(set_local_loopback(*service_, true).has_value());
  push_capture_event(Key{HidKey{7, kUsagePause}, true});
  ASSERT_TRUE(eventually([&] { return capture_status_snapshot(*service_).injected_events >= 1; }));
  EXPECT_TRUE(capture_status_snapshot(*service_).loopback_active);
}

TEST_F(CaptureTest, ReleaseModifierKeysSendsNineTaggedKeyUps) {
  release_modifier_keys();
  auto records = injected();
  ASSERT_EQ(records.size(), 9u);
  std::vector<uint16_t> vks;
  for (const auto& r : records) {
    const auto& k = std::get<KeyboardInput>(r);
    EXPECT_EQ(k.flags, kKeyUp);
    EXPECT_EQ(k.scan, 0);
    EXPECT_EQ(k.extra_info, kInjectionTag);
    vks.push_back(k.vk);
  }
  EXPECT_THAT(vks, ElementsAre(0x11, 0xA2, 0xA3, 0x10, 0x12, 0xA4, 0xA5, 0x5B, 0x5C));
}

TEST_F(CaptureTest, EscapeSeriesCountsPressesWithin2500ms) {
  auto press = [&] {
    bool fired = detect_emergency_escape(true);
    detect_emergency_escape(false);
    return fired;
  };
  EXPECT_FALSE(press());
  desk_->clock().advance(2400ms);
  EXPECT_FALSE(press());
  desk_->clock().advance(2600ms);  // too late: the series restarts at 1
  EXPECT_FALSE(press());
  desk_->clock().advance(2500ms);  // exactly 2.5 s still counts
  EXPECT_FALSE(press());
  desk_->clock().advance(2400ms);
  EXPECT_TRUE(press());
  EXPECT_EQ(capture_shared().emergency_releases.load(), 1u);

  // Auto-repeat and the second report of one press count once.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(detect_emergency_escape(true));
  EXPECT_FALSE(detect_emergency_escape(false));
  desk_->clock().advance(100ms);
  EXPECT_FALSE(press());
  desk_->clock().advance(100ms);
  EXPECT_TRUE(detect_emergency_escape(true));
  // The firing press's other report and its repeats are dropped as well, without firing again.
  EXPECT_TRUE(detect_emergency_escape(true));
  EXPECT_FALSE(detect_emergency_escape(false));
  EXPECT_EQ(capture_shared().emergency_releases.load(), 2u);
  std::string log = app_log();
  EXPECT_THAT(log, HasSubstr("event=esc_key_detected count=1\n"));
  EXPECT_EQ(count_of(log, "event=esc_key_detected count=3\n"), 2u);
  EXPECT_EQ(count_of(log, "event=emergency_escape_triggered"), 2u);
}

TEST_F(CaptureTest, TripleEscapeReleasesEverythingAndCentresTheCursor) {
  desk_->with_state([](auto& s) {
    s.monitors = {{{0, 0, 1920, 1080}, 96, true}, {{1920, 0, 3201, 1025}, 96, false}};
    s.cursor = {2500, 300};
  });
  // Whether remote control capture was still on when the sink heard the reason.
  std::vector<bool> remote_at_report;
  sink_->on_error = [&] { remote_at_report.push_back(capture_shared().remote_control_active.load()); };
  start_with_sink();
  ASSERT_TRUE(set_remote_control_capture(*service_, true).has_value());
  // Each press and release reaches the capture thread by both paths; the drain takes all four
  // events before the next press.
  for (uint64_t drained : {4u, 8u, 9u}) {
    capture_->send_all(physical_key(0x1B, 0x01, true));
    capture_->send_all(physical_key(0x1B, 0x01, false));
    ASSERT_TRUE(capture_->wait_idle());
    ASSERT_TRUE(eventually([&] { return capture_status_snapshot(*service_).captured_events == drained; }));
    desk_->clock().advance(300ms);
  }
  auto st = capture_status_snapshot(*service_);
  EXPECT_FALSE(st.remote_control_active);
  EXPECT_FALSE(st.suppression_active);
  EXPECT_EQ(st.emergency_releases, 1u);
  EXPECT_EQ(desk_->with_state([](auto& s) { return s.cursor; }), (PixelPoint{1920 + 1281 / 2, 512}));
  EXPECT_EQ(desk_->with_state([](auto& s) { return s.clip; }), std::nullopt);

  // The sink saw two Escape presses (and releases) and the emergency code; the third press
  // reached neither the peer nor other applications, its key-up passed normally.
  auto calls = sink_->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(std::get<ErrorCall>(calls.back()).message, "ERR_USER_EMERGENCY_STOP");
  // Heard before capture stops: nothing that notices capture gone can report a lost capture first.
  EXPECT_EQ(remote_at_report, std::vector<bool>{true});
  size_t escape_downs = 0;
  for (const auto& p : calls_of<InputPayload>(calls))
    if (p == InputPayload{Key{HidKey{7, 0x29}, true}}) ++escape_downs;
  EXPECT_EQ(escape_downs, 2u);
  auto passed = capture_->passed();
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_EQ(std::get<KeyboardHookEvent>(passed[0]).message, kWmKeyUp);
  EXPECT_THAT(app_log(), HasSubstr("event=emergency_escape_triggered"));
}

TEST_F(CaptureTest, TripleEscapeFiresDuringPlainLocalCapture) {
  start_with_sink();
  for (int i = 0; i < 3; ++i) {
    capture_->send_all(physical_key(0x1B, 0x01, true));
    capture_->send_all(physical_key(0x1B, 0x01, false));
  }
  ASSERT_TRUE(capture_->wait_idle());
  ASSERT_TRUE(sink_->wait_for_count(1));
  EXPECT_EQ(std::get<ErrorCall>(sink_->calls()[0]).message, "ERR_USER_EMERGENCY_STOP");
  EXPECT_EQ(capture_status_snapshot(*service_).emergency_releases, 1u);
  EXPECT_EQ(desk_->with_state([](auto& s) { return s.cursor; }), (PixelPoint{960, 540}));
  // Two presses and all three releases passed the hook; the third press was swallowed.
  EXPECT_EQ(capture_->passed().size(), 5u);
}

}  // namespace
}  // namespace danvelo::input::testing
