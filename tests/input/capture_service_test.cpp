#include "input/capture_service.h"

#include "input/capture_emergency.h"
#include "input/capture_fixture.h"

namespace danvelo::input::testing {
namespace {

using platform::sim::SimCaptureFaults;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

const std::vector<uint16_t> kNineKeyUps(kReleasedModifierKeys.begin(), kReleasedModifierKeys.end());

TEST_F(CaptureTest, StartIsIdempotentAndStopStopsForGood) {
  start_with_sink();
  auto first = capture_status_snapshot(*service_);
  EXPECT_TRUE(first.running);
  EXPECT_TRUE(first.raw_input_active);
  EXPECT_EQ(first.started_at_millis, desk_->clock().unix_millis());
  EXPECT_THAT(app_log(), HasSubstr("event=hooks_installed kbd=0x10001 mouse=0x10002 hmod=0x140000000"));

  auto again = start_capture_service(*service_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, first);
  EXPECT_EQ(capture_->live_loops(), 1u);

  auto stopped = stop_capture_service(*service_);
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  EXPECT_EQ(capture_->live_loops(), 0u);
  auto twice = stop_capture_service(*service_);
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(capture_status_json(*twice).dump(),
            R"({"supported":true,"running":false,"rawInputActive":false,"loopbackActive":false,"remoteControlActive":false,)"
            R"("suppressionActive":false,"capturedEvents":0,"injectedEvents":0,"forwardedEvents":0,"rawInputBatches":0,)"
            R"("droppedEvents":0,"emergencyReleases":0,"startedAtMillis":null,"lastError":null,"emergencyHotkey":"Esc × 3"})");
}

TEST_F(CaptureTest, ModesNeedARunningServiceAndASink) {
  service_ = new_capture_service();
  auto loop = set_local_loopback(*service_, true);
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error(), "start input capture before enabling local loopback");
  auto remote = set_remote_control_capture(*service_, true);
  ASSERT_FALSE(remote.has_value());
  EXPECT_EQ(remote.error(), "start input capture before enabling remote control");
  EXPECT_FALSE(capture_shared().remote_control_active.load());
  EXPECT_EQ(capture_shared().remote_generation.load(), 0u);
  EXPECT_TRUE(set_local_loopback(*service_, false).has_value());  // no precondition

  ASSERT_TRUE(start_capture_service(*service_).has_value());
  auto no_sink = set_remote_control_capture(*service_, true);
  ASSERT_FALSE(no_sink.has_value());
  EXPECT_EQ(no_sink.error(), "remote input forwarder is unavailable");
}

TEST_F(CaptureTest, RemoteControlCountsGenerationsConfinesAndYieldsToLoopback) {
  start_with_sink();
  auto on = set_remote_control_capture(*service_, true);
  ASSERT_TRUE(on.has_value());
  EXPECT_TRUE(on->remote_control_active && on->suppression_active);
  EXPECT_EQ(capture_shared().remote_generation.load(), 1u);
  platform::PixelRect pixel{100, 200, 101, 201};
  EXPECT_EQ(desk_->with_state([](auto& s) { return s.clip; }), pixel);
  EXPECT_EQ(capture_->confinement(), pixel);
  EXPECT_TRUE(capture_->suppressed());

  ASSERT_TRUE(set_remote_control_capture(*service_, true).has_value());
  EXPECT_EQ(capture_shared().remote_generation.load(), 1u);

  // Loopback takes over: remote off, the cursor stays confined.
  auto loop = set_local_loopback(*service_, true);
  ASSERT_TRUE(loop.has_value());
  EXPECT_FALSE(loop->remote_control_active);
  EXPECT_TRUE(loop->loopback_active && loop->suppression_active);
  EXPECT_EQ(desk_->with_state([](auto& s) { return s.clip; }), pixel);
  auto off = set_local_loopback(*service_, false);
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->suppression_active);
  EXPECT_FALSE(capture_->suppressed());

  ASSERT_TRUE(set_remote_control_capture(*service_, true).has_value());
  EXPECT_EQ(capture_shared().remote_generation.load(), 2u);
  desk_->clear_injected();
  auto disabled = set_remote_control_capture(*service_, false);
  ASSERT_TRUE(disabled.has_value());
  EXPECT_FALSE(disabled->suppression_active);
  EXPECT_EQ(desk_->with_state([](auto& s) { return s.clip; }), std::nullopt);
  EXPECT_THAT(released_vks(), ElementsAreArray(kNineKeyUps));
}

TEST_F(CaptureTest, ForcedSwitchesWorkWithoutARunningService) {
  capture_force_enable_remote_control();
  EXPECT_TRUE(capture_shared().remote_control_active.load());
  EXPECT_TRUE(capture_shared().suppression_active.load());
  EXPECT_EQ(capture_shared().remote_generation.load(), 1u);
  EXPECT_EQ(capture_->confinement(), (platform::PixelRect{100, 200, 101, 201}));

  capture_force_disable_remote_control();
  desk_->clear_injected();
  capture_force_disable_remote_control();  // already off: still logs, frees and releases
  EXPECT_FALSE(capture_shared().suppression_active.load());
  EXPECT_EQ(capture_->confinement(), std::nullopt);
  EXPECT_THAT(released_vks(), ElementsAreArray(kNineKeyUps));
  std::string log = app_log();
  EXPECT_THAT(log, HasSubstr("event=force_enable_remote_control"));
  size_t first = log.find("event=force_disable_remote_control");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(log.find("event=force_disable_remote_control", first + 1), std::string::npos);
}

TEST_F(CaptureTest, SetupFailuresAreReportedAndTheNextStartIsFresh) {
  struct Case {
    void (*fault)(SimCaptureFaults&);
    const char* text;
  };
  const Case cases[] = {
      {[](SimCaptureFaults& f) { f.create_window = "Access is denied. (os error 5)"; },
       "failed to create Raw Input message window: Access is denied. (os error 5)"},
      {[](SimCaptureFaults& f) { f.register_devices = "The parameter is incorrect. (os error 87)"; },
       "failed to register Raw Input devices: The parameter is incorrect. (os error 87)"},
      {[](SimCaptureFaults& f) { f.keyboard_hook = "Access is denied. (os error 5)"; },
       "failed to install keyboard hook: Access is denied. (os error 5)"},
      {[](SimCaptureFaults& f) { f.mouse_hook = "Access is denied. (os error 5)"; },
       "failed to install mouse hook: Access is denied. (os error 5)"},
  };
  service_ = new_capture_service();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    capture_->with_faults([&](auto& f) {
      f = SimCaptureFaults{};
      c.fault(f);
    });
    auto r = start_capture_service(*service_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.text);
    auto st = capture_status_snapshot(*service_);
    EXPECT_FALSE(st.running);
    EXPECT_FALSE(st.raw_input_active);
    EXPECT_EQ(st.last_error, c.text);
  }
  capture_->with_faults([](auto& f) { f = SimCaptureFaults{}; });
  auto ok = start_capture_service(*service_);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->running);
  EXPECT_EQ(ok->last_error, std::nullopt);
  EXPECT_EQ(ok->captured_events, 0u);
}

TEST_F(CaptureTest, StartTimeoutWithFailedQuitKeepsTheThreadUntilAStopEndsIt) {
  set_capture_startup_timeout_for_test(std::chrono::milliseconds(100));
  capture_->with_faults([](auto& f) {
    f.hold_setup = true;
    f.post_quit = "Not enough quota is available to process this command. (os error 1816)";
  });
  service_ = new_capture_service();
  auto r = start_capture_service(*service_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "input hook startup timed out: timed out waiting on channel");
  EXPECT_TRUE(capture_status_snapshot(*service_).running);

  auto again = start_capture_service(*service_);  // the stuck thread still counts as running
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->running);
  EXPECT_EQ(capture_->live_loops(), 1u);

  auto refused = stop_capture_service(*service_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "failed to stop input hook thread: Not enough quota is available to process this command. (os error 1816)");
  EXPECT_TRUE(capture_status_snapshot(*service_).running);

  capture_->with_faults([](auto& f) { f.post_quit.reset(); });
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    capture_->release_setup();
  });
  auto stopped = stop_capture_service(*service_);
  release.join();
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  EXPECT_FALSE(stopped->running);
  EXPECT_EQ(stopped->last_error, "capture service dropped the startup channel");
  EXPECT_EQ(capture_->live_loops(), 0u);
}

TEST_F(CaptureTest, LoopEndingsShowInTheStatus) {
  start_with_sink();
  // A report that cannot be read is logged and the loop goes on.
  capture_->send_all({platform::sim::SimRawReadFailure{"failed to read current Raw Input payload: The data area passed to a system call is too small. (os error 122)"},
                      platform::RawInputReport{platform::RawMouseReport{0, platform::kRiMouseLeftDown, 0, 0, 0, 0}}});
  ASSERT_TRUE(capture_->wait_idle());
  ASSERT_TRUE(eventually([&] { return capture_status_snapshot(*service_).raw_input_batches == 1; }));
  EXPECT_THAT(app_log(), HasSubstr("[raw_input] (thread=danvelo-input-capture) handle_input transient error: failed to read "
                                   "current Raw Input payload: The data area passed to a system call is too small. (os error 122)"));

  // A quit posted by someone else ends the thread without an error.
  ASSERT_TRUE(capture_->post_quit(capture_->last_loop_thread_id()).has_value());
  ASSERT_TRUE(eventually([&] { return !capture_status_snapshot(*service_).running; }));
  EXPECT_EQ(capture_status_snapshot(*service_).last_error, std::nullopt);
  EXPECT_FALSE(capture_status_snapshot(*service_).raw_input_active);

  ASSERT_TRUE(start_capture_service(*service_).has_value());  // joins the ended thread, starts afresh
  ASSERT_TRUE(capture_->wait_hooked());
  capture_->send(platform::sim::SimLoopFailure{"The handle is invalid. (os error 6)"});
  ASSERT_TRUE(eventually([&] { return !capture_status_snapshot(*service_).running; }));
  EXPECT_EQ(capture_status_snapshot(*service_).last_error, "input hook message loop failed: The handle is invalid. (os error 6)");

  ASSERT_TRUE(start_capture_service(*service_).has_value());
  ASSERT_TRUE(capture_->wait_hooked());
  capture_->send(platform::sim::SimThrow{});
  ASSERT_TRUE(eventually([&] { return !capture_status_snapshot(*service_).running; }));
  auto stop = stop_capture_service(*service_);
  ASSERT_FALSE(stop.has_value());
  EXPECT_EQ(stop.error(), "input hook thread panicked");
  EXPECT_TRUE(stop_capture_service(*service_).has_value());  // the drain thread is stopped next time

  // A clean-up failure is only logged.
  capture_->with_faults([](auto& f) { f.unregister_devices = "The parameter is incorrect. (os error 87)"; });
  ASSERT_TRUE(start_capture_service(*service_).has_value());
  ASSERT_TRUE(stop_capture_service(*service_).has_value());
  EXPECT_THAT(app_log(), HasSubstr("failed to unregister Raw Input devices during cleanup: The parameter is incorrect. (os error 87)"));
}

TEST_F(CaptureTest, SuppressionTheBackendCannotHoldEndsBothModes) {
  start_with_sink();
  ASSERT_TRUE(set_remote_control_capture(*service_, true).has_value());
  capture_->send(platform::sim::SimSuppressionFailure{"the device is grabbed by another client (os error 16)"});
  ASSERT_TRUE(capture_->wait_idle());
  auto st = capture_status_snapshot(*service_);
  EXPECT_TRUE(st.running);
  EXPECT_FALSE(st.remote_control_active);
  EXPECT_FALSE(st.suppression_active);
  EXPECT_EQ(st.last_error, "failed to suppress local input: the device is grabbed by another client (os error 16)");
  EXPECT_EQ(capture_->confinement(), std::nullopt);
}

TEST_F(CaptureTest, PoisonedLocksAreReportedNotFatal) {
  start_with_sink();
  service_->state.poison_for_test();
  auto st = capture_status_snapshot(*service_);
  EXPECT_FALSE(st.running);
  EXPECT_FALSE(st.raw_input_active);
  EXPECT_EQ(st.last_error, "capture service state is poisoned");
  for (auto r : {start_capture_service(*service_), stop_capture_service(*service_), set_local_loopback(*service_, true),
                 set_remote_control_capture(*service_, false)}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "capture service state is poisoned");
  }
  service_->state.clear_poison();

  service_->sink->poison_for_test();
  auto install = install_capture_sink(*service_, sink_);
  ASSERT_FALSE(install.has_value());
  EXPECT_EQ(install.error(), "capture forwarder state is poisoned");
  auto remote = set_remote_control_capture(*service_, true);
  ASSERT_FALSE(remote.has_value());
  EXPECT_EQ(remote.error(), "remote input forwarder is unavailable");

  service_->last_error->poison_for_test();
  EXPECT_EQ(capture_status_snapshot(*service_).last_error, std::nullopt);
  EXPECT_TRUE(stop_capture_service(*service_).has_value());
}

TEST_F(CaptureTest, DroppingAServiceWhoseThreadWillNotStopDoesNotCrash) {
  start_with_sink();
  capture_->with_faults([](auto& f) { f.post_quit = "Access is denied. (os error 5)"; });
  service_.reset();  // the capture thread keeps running on its own cells
  EXPECT_EQ(capture_->live_loops(), 1u);
  capture_->with_faults([](auto& f) { f.post_quit.reset(); });
  ASSERT_TRUE(capture_->post_quit(capture_->last_loop_thread_id()).has_value());
  EXPECT_TRUE(eventually([&] { return capture_->live_loops() == 0; }));
  // Closing the queue ends the drain thread, which releases the modifiers on its way out.
  desk_->clear_injected();
  capture_shared().event_sender.drop();
  EXPECT_TRUE(eventually([&] { return released_vks().size() == 9; }));
}

TEST_F(CaptureTest, DroppingTheServiceStopsItsThreads) {
  start_with_sink();
  ASSERT_TRUE(set_remote_control_capture(*service_, true).has_value());
  service_.reset();
  EXPECT_EQ(capture_->live_loops(), 0u);
  EXPECT_FALSE(capture_shared().remote_control_active.load());
  EXPECT_FALSE(capture_shared().raw_input_active.load());
}

}  // namespace
}  // namespace danvelo::input::testing
