// The sharing service while control is remote: input forwarding, the watchdog, the return to
// local with the pointer placement, and the forced disable's paths.
#include <gmock/gmock.h>

#include "sharing_test_fixture.h"

namespace danvelo::sharing::testing {
namespace {

using ::testing::HasSubstr;
using input::HidKey;
using input::InputPayload;
using input::Key;
using input::StateSync;

class ForwardingTest : public SharingFixture {
 public:
  void SetUp() override {
    SharingFixture::SetUp();
    forwarder_ = std::make_unique<InputForwarder>(service_);
  }
  void cross(const std::string& device = kPeerA) {
    desk_->clock().advance(std::chrono::seconds(1));  // past any cooldown
    ASSERT_TRUE(push_left(500));
    ASSERT_EQ(status().phase, SharingPhase::Remote);
    ASSERT_EQ(status().remote_device_id, device);
  }
  // Hands everything queued to the forwarder, then optionally one tick.
  void drain(bool tick = false) {
    while (auto m = service_->forwarder_tx->try_receive())
      asio::co_spawn(ctx_, forwarder_->handle(std::move(*m)), asio::detached);
    if (tick) asio::co_spawn(ctx_, forwarder_->tick(), asio::detached);
    run();
  }
  std::unique_ptr<InputForwarder> forwarder_;
};

Key key(uint16_t usage, bool pressed) { return Key{HidKey{7, usage}, pressed}; }

TEST_F(ForwardingTest, InputWhileLocalIsNotQueued) {
  ASSERT_TRUE(forward_input_event(service_, key(4, true)));
  ASSERT_TRUE(forward_lock_state(service_, {true, false, false}));
  EXPECT_EQ(service_->forwarder_tx->size(), 0u);
}

TEST_F(ForwardingTest, SequencesKeepCountingAcrossRoutesAndEachRouteStartsUnpressed) {
  place(kPeerA, EdgeDirection::Left);
  cross();
  drain(true);  // no route seen yet: the tick sends nothing
  EXPECT_TRUE(sent_.empty());
  ASSERT_TRUE(forward_input_event(service_, input::Wheel{0, 120}));
  drain(true);  // the first sync: nothing pressed, no lock state
  ASSERT_TRUE(forward_input_event(service_, key(4, true)));
  drain(true);
  ASSERT_EQ(sent_.size(), 4u);
  EXPECT_EQ(sent_[1].event.payload, InputPayload(StateSync{}));
  EXPECT_EQ(sent_[2].event.payload, InputPayload(key(4, true)));
  EXPECT_EQ(sent_[3].event.payload, InputPayload(StateSync{{HidKey{7, 4}}, {}, std::nullopt}));
  for (size_t i = 0; i < sent_.size(); ++i) EXPECT_EQ(sent_[i].event.sequence, i + 1);
  EXPECT_EQ(status().reliable_events_sent, 4u);

  // Back home, then over to B under a new epoch: the key still held toward A is not B's.
  ASSERT_TRUE(install(EdgeLayout{2, {{kPeerB, EdgeDirection::Left, 0}}}));
  cross(kPeerB);
  ASSERT_TRUE(forward_lock_state(service_, {true, false, false}));
  ASSERT_TRUE(forward_input_event(service_, key(5, true)));
  drain(true);
  ASSERT_EQ(sent_.size(), 7u);
  EXPECT_EQ(sent_[4].session_id, peers_[1].record.session_id);
  EXPECT_EQ(sent_[4].epoch, 2u);
  EXPECT_EQ(sent_[4].event.sequence, 5u);
  EXPECT_EQ(sent_[4].event.payload, InputPayload(StateSync{{}, {}, input::LockState{true, false, false}}));
  EXPECT_EQ(sent_[6].event.payload, InputPayload(StateSync{{HidKey{7, 5}}, {}, input::LockState{true, false, false}}));
}

TEST_F(ForwardingTest, ASendFailureOfTheCurrentRouteEndsControl) {
  place(kPeerA, EdgeDirection::Left);
  cross();
  send_answer_ = base::fail("ERR_TRANSPORT_QUEUE_FULL");
  ASSERT_TRUE(forward_input_event(service_, key(4, true)));
  drain();
  EXPECT_EQ(status().phase, SharingPhase::Local);
  EXPECT_EQ(status().last_error, "ERR_TRANSPORT_QUEUE_FULL");
}

TEST_F(ForwardingTest, AFullForwarderQueueEndsControl) {
  place(kPeerA, EdgeDirection::Left);
  cross();
  for (size_t i = 0; i < kForwarderCapacity; ++i) ASSERT_TRUE(forward_input_event(service_, key(4, i % 2 == 0)));
  EXPECT_EQ(forward_input_event(service_, key(4, true)).error(), "ERR_SHARING_QUEUE_FULL");
  run();
  EXPECT_EQ(status().phase, SharingPhase::Local);
  EXPECT_EQ(status().last_error, "ERR_SHARING_QUEUE_FULL");
}

TEST_F(ForwardingTest, PointerMotionGoesToTheRoutedAccumulator) {
  place(kPeerA, EdgeDirection::Left);
  cross();
  ASSERT_TRUE(forward_pointer_motion(service_, 3, -4));
  ASSERT_TRUE(forward_input_event(service_, input::PointerMove{1, 1}));
  auto& acc = peers_[0].pointer->parts().accumulator;
  EXPECT_EQ(acc.peek().dx, 4);
  EXPECT_EQ(acc.peek().dy, -3);
  EXPECT_EQ(status().pointer_events_sent, 2u);
  EXPECT_EQ(service_->forwarder_tx->size(), 0u);
}

TEST_F(ForwardingTest, ReturnThroughTheEntryEdgePlacesThePointerAtTheMatchingPoint) {
  // Left side shared by two; the peer of placement 1 leaves through its right edge at 0.25:
  // t = (1 + 0.25) / 2 = 0.625 of the side (12 + 0.625 x 1056 = 672), inset min(width - 1, 24).
  struct Case {
    std::vector<platform::sim::SimMonitor> monitors;
    int32_t x;
  } cases[] = {{{{{0, 0, 1920, 1080}, 96, true}}, 24},
               // A display 10 pixels wide with a wide one to its right: inset 9.
               {{{{0, 0, 10, 1080}, 96, true}, {{10, 0, 1920, 1080}, 96, false}}, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    TearDown();
    SetUp();
    desk_->with_state([&](auto& s) { s.monitors = c.monitors; });
    ASSERT_TRUE(install(EdgeLayout{1, {{kPeerA, EdgeDirection::Left, 0}, {kPeerB, EdgeDirection::Left, 1}}}));
    ASSERT_TRUE(push_left(900));
    ASSERT_EQ(status().phase, SharingPhase::Remote);
    const auto& session = peers_[1].record.session_id;
    peer_returns(session, static_cast<uint8_t>(EdgeDirection::Top), 0.25);  // not the entry edge: consumed, ignored
    ASSERT_TRUE(forward_pointer_motion(service_, 1, 0));
    EXPECT_FALSE(peers_[1].control->shared->boundary_pending.load());
    EXPECT_EQ(status().phase, SharingPhase::Remote);
    peer_returns(session, static_cast<uint8_t>(EdgeDirection::Right), 0.25);
    ASSERT_TRUE(forward_pointer_motion(service_, 0, 0));  // a still mouse checks nothing
    EXPECT_TRUE(peers_[1].control->shared->boundary_pending.load());
    ASSERT_TRUE(forward_pointer_motion(service_, -1, 0));
    run();
    EXPECT_EQ(status().phase, SharingPhase::Local);
    EXPECT_EQ(status().session_id, std::nullopt);
    EXPECT_EQ(status().last_error, std::nullopt);
    EXPECT_EQ(cursor(), (platform::PixelPoint{c.x, 672}));
    EXPECT_EQ(releases_.size(), 1u);
    EXPECT_FALSE(capture_remote_);
  }
}

TEST_F(ForwardingTest, TheWatchdogNoticesAReturnWhileTheMouseIsStill) {
  place(kPeerA, EdgeDirection::Left);
  cross();
  peer_returns(peers_[0].record.session_id, static_cast<uint8_t>(EdgeDirection::Right), 1.0);
  ASSERT_TRUE(sharing_watchdog_tick(service_));
  run();
  EXPECT_EQ(status().phase, SharingPhase::Local);
  EXPECT_EQ(cursor(), (platform::PixelPoint{24, 1067}));
}

TEST_F(ForwardingTest, AReturnAfterTheMonitorsChangedStillEndsLocal) {
  place(kPeerA, EdgeDirection::Left);
  cross();
  (*service_->layout.lock())->monitor_rects = {{0, 0, 1280, 1024}};
  peer_returns(peers_[0].record.session_id, static_cast<uint8_t>(EdgeDirection::Right), 0.5);
  ASSERT_TRUE(forward_pointer_motion(service_, -1, 0));
  run();
  EXPECT_EQ(status().phase, SharingPhase::Local);
  EXPECT_EQ(status().last_error, "ERR_SHARING_MONITOR_CHANGED_RETURN");
}

TEST_F(ForwardingTest, AReturnDoesNotUndoANewerArming) {
  place(kPeerA, EdgeDirection::Left);
  cross();
  peer_returns(peers_[0].record.session_id, static_cast<uint8_t>(EdgeDirection::Right), 0.5);
  ASSERT_TRUE(forward_pointer_motion(service_, -1, 0));  // the return task is spawned, not run
  ASSERT_TRUE(arm_sharing_target(*service_, peers_[1].record));
  run();
  EXPECT_EQ(status().session_id, peers_[1].record.session_id);
  EXPECT_EQ(status().route_epoch, 2u);
  EXPECT_TRUE(releases_.empty());
  EXPECT_FALSE(service_->transition_pending.load());
}

TEST_F(ForwardingTest, ALostSessionEndsControlAtTheNextWatchdogTick) {
  place(kPeerA, EdgeDirection::Left);
  cross();
  peers_[0].live = false;
  release_answer_ = base::fail("ERR_TRANSPORT_NO_RELEASE_CREDENTIAL");
  ASSERT_TRUE(sharing_watchdog_tick(service_));
  run();
  auto st = status();
  EXPECT_EQ(st.phase, SharingPhase::Local);
  EXPECT_EQ(st.session_id, std::nullopt);
  EXPECT_EQ(st.last_error, "ERR_TRANSPORT_RELEASE_TIMEOUT: ERR_TRANSPORT_NO_RELEASE_CREDENTIAL");
  EXPECT_THAT(log(), HasSubstr("event=route_failed target=session- error=ERR_CAPTURE_OR_REMOTE_DISCONNECTED"));
  EXPECT_THAT(log(), HasSubstr("event=cancel_pointer_handoff_failed target=session- error=ERR_TRANSPORT_NO_RELEASE_CREDENTIAL "
                               "(auto_recovering to local)"));
  service_->stopping.request();
  EXPECT_FALSE(sharing_watchdog_tick(service_));
}

// The watchdog has no period: with control remote and nothing changing it does not look again,
// however long that lasts on either clock; each change it watches is acted on at once.
TEST_F(ForwardingTest, TheWatchdogSleepsUntilWhatItWatchesChanges) {
  struct Case {
    const char* name;
    std::function<void(ForwardingTest&)> change;
    std::optional<std::string> last_error;
  };
  const Case cases[] = {
      {"the peer's pointer back at the entry edge",
       [](ForwardingTest& t) { t.peer_returns(t.peers_[0].record.session_id, static_cast<uint8_t>(EdgeDirection::Right), 0.5); },
       std::nullopt},
      {"the session lost", [](ForwardingTest& t) { t.lose_session(t.peers_[0]); }, "ERR_CAPTURE_OR_REMOTE_DISCONNECTED"},
      {"capture's remote control turned off", [](ForwardingTest& t) { t.set_capture_remote(false); },
       "ERR_CAPTURE_OR_REMOTE_DISCONNECTED"},
      {"the session lost during a transition, acted on as it ends",
       [](ForwardingTest& t) {
         t.service_->transition_pending.store(true);
         t.lose_session(t.peers_[0]);
         t.run();
         EXPECT_EQ(t.status().phase, SharingPhase::Remote);
         t.service_->transition_pending.store(false);
       },
       "ERR_CAPTURE_OR_REMOTE_DISCONNECTED"},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) {
      TearDown();
      SetUp();
    }
    first = false;
    bool ended = false;
    asio::co_spawn(ctx_, sharing_watchdog(service_), [&](std::exception_ptr) { ended = true; });
    place(kPeerA, EdgeDirection::Left);
    cross();
    run();
    const int looks = capture_reads_;
    desk_->clock().advance(std::chrono::hours(1));
    ctx_.restart();
    ctx_.run_for(std::chrono::milliseconds(200));  // two periods of a 100 ms watchdog
    EXPECT_EQ(capture_reads_, looks);
    c.change(*this);
    run();
    EXPECT_EQ(status().phase, SharingPhase::Local);
    EXPECT_EQ(status().last_error, c.last_error);
    service_->stopping.request();
    run();
    EXPECT_TRUE(ended);
  }
}

TEST_F(ForwardingTest, ASessionThePeerEndedIsANoticeAndAnyOtherLossAFailure) {
  struct Case {
    std::optional<transport::SessionCloseReason> reason;
    const char* logged;
  };
  const Case cases[] = {
      {transport::SessionCloseReason::RemoteUserDisconnect, "ERR_SHARING_PEER_ENDED_CONTROL"},
      {transport::SessionCloseReason::HeartbeatTimeout, "ERR_CAPTURE_OR_REMOTE_DISCONNECTED"},
      {transport::SessionCloseReason::TransportError, "ERR_CAPTURE_OR_REMOTE_DISCONNECTED"},
      {std::nullopt, "ERR_CAPTURE_OR_REMOTE_DISCONNECTED"},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    if (!first) {  // a fresh service for each case
      TearDown();
      SetUp();
    }
    first = false;
    place(kPeerA, EdgeDirection::Left);
    cross();
    peers_[0].live = false;
    peers_[0].record.close_reason = c.reason;
    ASSERT_TRUE(sharing_watchdog_tick(service_));
    run();
    auto st = status();
    EXPECT_EQ(st.phase, SharingPhase::Local);
    EXPECT_EQ(st.session_id, std::nullopt);
    EXPECT_EQ(st.last_error, c.logged);
    EXPECT_THAT(log(), HasSubstr(std::string("error=") + c.logged));
  }
}

TEST_F(ForwardingTest, TheEmergencyReleaseReturnsControlAtOnce) {
  place(kPeerA, EdgeDirection::Left);
  cross();
  auto sink = make_capture_event_sink(service_);
  ASSERT_TRUE(sink->report_capture_error("ERR_USER_EMERGENCY_STOP"));
  EXPECT_FALSE(capture_remote_);  // released before any task runs
  run();
  auto st = status();
  EXPECT_EQ(st.phase, SharingPhase::Local);
  EXPECT_EQ(st.last_error, "ERR_USER_EMERGENCY_STOP");
  EXPECT_EQ(st.session_id, std::nullopt);
  EXPECT_EQ(releases_.size(), 1u);
  EXPECT_THAT(log(), HasSubstr("from=Remote to=Returning"));
  // A sink outliving its service refuses.
  service_.reset();
  EXPECT_EQ(sink->forward_pointer_motion(1, 1).error(), "ERR_SHARING_STOPPED");
}

TEST_F(ForwardingTest, AFailureAfterANewerArmingLeavesTheNewControl) {
  place(kPeerA, EdgeDirection::Left);
  cross();
  fail_sharing(service_, "ERR_X");  // the disable task is spawned, not run
  ASSERT_TRUE(arm_sharing_target(*service_, peers_[1].record));
  run();
  EXPECT_EQ(status().session_id, peers_[1].record.session_id);
  EXPECT_TRUE(releases_.empty());
}

}  // namespace
}  // namespace danvelo::sharing::testing
