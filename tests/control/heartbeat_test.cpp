// The heartbeat: silence limit, renewal timing and sequences, the transient window, the send path.
#include "control/heartbeat.h"

#include "control/handoff.h"
#include "control_pair.h"

namespace danvelo::control {
namespace {

using namespace std::chrono_literals;
using Outcome = std::expected<void, std::string>;

class HeartbeatTest : public testing::ControlPairTest {
 protected:
  void start() { heartbeat_ = spawn(heartbeat_loop(connection_, session_)); settle(); }
  void hand_over(uint64_t epoch) {
    auto h = spawn(request_pointer_handoff(session_, epoch, 1, 0.5));
    settle();
    deliver(msg::HandoffResult{epoch, true, std::nullopt});
    ASSERT_TRUE(result(h).has_value());
  }
  // Answers every LeaseRenew written so far; the sequences answered.
  std::vector<uint64_t> answer_renewals(bool renewed) {
    std::vector<uint64_t> seqs;
    for (auto& r : sent_of<msg::LeaseRenew>()) {
      seqs.push_back(r.sequence);
      deliver(msg::LeaseRenewAck{r.epoch, r.sequence, renewed});
    }
    return seqs;
  }
  uint64_t controller_epoch() { return session_->shared->controller_epoch->load(); }

  std::shared_ptr<testing::RecordingConnection> connection_ = std::make_shared<testing::RecordingConnection>();
  base::TaskHandle<Outcome> heartbeat_;
};

TEST_F(HeartbeatTest, SilenceLimit) {
  struct Case {
    std::chrono::milliseconds last_frame;  // after the start
    std::chrono::milliseconds open_until;  // still open here
    std::chrono::milliseconds closed_at;
  };
  const Case cases[] = {{0ms, 14'900ms, 15'000ms}, {100ms, 15'100ms, 15'250ms}};
  for (const auto& c : cases) {
    open(capability::kAll);
    connection_ = std::make_shared<testing::RecordingConnection>();
    auto t0 = clock_->now();
    start();
    advance(c.last_frame);
    if (c.last_frame > 0ms) deliver(msg::HeartbeatAck{1});
    advance(c.open_until - c.last_frame);
    EXPECT_TRUE(connection_->closes().empty());
    EXPECT_FALSE(heartbeat_.finished());
    advance(c.closed_at - (clock_->now() - t0));
    ASSERT_TRUE(heartbeat_.finished());
    EXPECT_EQ(result(heartbeat_).error(), "ERR_TRANSPORT_CONTROL_TRANSPORT: ERR_TRANSPORT_HEARTBEAT_TIMEOUT");
    auto closes = connection_->closes();
    ASSERT_FALSE(closes.empty());
    EXPECT_EQ(closes[0], (testing::RecordingConnection::Close{4, "heartbeat timeout"}));
    EXPECT_NE(log().find("event=timeout timeout_ms=15000"), std::string::npos);
  }
}

TEST_F(HeartbeatTest, HeartbeatsCountFromOneAndNoRenewalWithoutALease) {
  open(capability::kAll);
  start();
  advance(2000ms, 250ms);
  std::vector<uint64_t> seqs;
  for (auto& m : sent()) {
    EXPECT_FALSE(std::holds_alternative<msg::LeaseRenew>(m));
    if (auto* h = std::get_if<msg::Heartbeat>(&m)) seqs.push_back(h->sequence);
  }
  EXPECT_EQ(seqs, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(HeartbeatTest, FirstRenewalAtSevenHundredFiftyAfterTheHandoffAndSequencesRiseAcrossEpochs) {
  open(capability::kAll);
  start();
  advance(100ms);
  hand_over(5);  // confirmed at 100 ms
  advance(740ms);
  EXPECT_TRUE(sent_of<msg::LeaseRenew>().empty());  // the tick at 750 ms is 650 ms after it
  advance(160ms);                                    // tick at 1000 ms
  auto renewals = sent_of<msg::LeaseRenew>();
  ASSERT_EQ(renewals, (std::vector<msg::LeaseRenew>{{5, 1}}));
  deliver(msg::LeaseRenewAck{5, 1, true});
  EXPECT_EQ(session_->shared->controller_lease->lock_ignoring_poison()->last_confirmed_renewal, clock_->now());

  auto c = spawn(cancel_pointer_handoff(session_, 5));
  settle();
  deliver(msg::HandoffResult{5, false, std::nullopt});
  ASSERT_TRUE(result(c).has_value());
  hand_over(6);
  advance(1000ms);
  renewals = sent_of<msg::LeaseRenew>();
  ASSERT_FALSE(renewals.empty());
  EXPECT_EQ(renewals[0], (msg::LeaseRenew{6, 2}));
}

TEST_F(HeartbeatTest, UnacknowledgedRenewals) {
  open(capability::kAll);
  hand_over(5);
  start();
  advance(750ms);
  // renewed = 0
  EXPECT_EQ(answer_renewals(false), std::vector<uint64_t>{1});
  EXPECT_NE(log().find("event=lease_renew_transient_retry epoch=5 seq=1 error=Some(Transport(\"ERR_TRANSPORT_RENEWAL_UNACKED\"))"),
            std::string::npos);
  // An ack of another epoch or sequence leaves the renewal waiting until its deadline.
  advance(250ms);
  auto pending = sent_of<msg::LeaseRenew>();
  ASSERT_EQ(pending, (std::vector<msg::LeaseRenew>{{5, 2}}));
  deliver(msg::LeaseRenewAck{5, 9, true});
  deliver(msg::LeaseRenewAck{6, 2, true});
  advance(990ms);
  EXPECT_EQ(log().find("RENEWAL_TIMEOUT\""), std::string::npos);
  advance(10ms);
  EXPECT_NE(log().find("event=lease_renew_transient_retry epoch=5 seq=2 error=Some(Transport(\"ERR_TRANSPORT_RENEWAL_TIMEOUT\"))"),
            std::string::npos);
  EXPECT_EQ(controller_epoch(), 5u);
}

TEST_F(HeartbeatTest, TransientUntilTwoPointFourSecondsThenTheLeaseIsGivenUp) {
  open(capability::kAll);
  hand_over(5);  // confirmed at 0
  start();
  advance(750ms);
  EXPECT_EQ(answer_renewals(false), std::vector<uint64_t>{1});  // fails at 0.75 s
  advance(250ms);  // the tick at 1.0 s sends #2
  EXPECT_EQ(sent_of<msg::LeaseRenew>(), (std::vector<msg::LeaseRenew>{{5, 2}}));
  advance(1000ms);  // #2 unanswered until its deadline, 2.0 s after the confirmation
  EXPECT_NE(log().find("event=lease_renew_transient_retry epoch=5 seq=2 error=Some(Transport(\"ERR_TRANSPORT_RENEWAL_TIMEOUT\"))"),
            std::string::npos);
  // The missed ticks fire back to back: #3 goes out at once.
  advance(390ms, 390ms);
  EXPECT_EQ(answer_renewals(false), std::vector<uint64_t>{3});  // 2.39 s: still transient
  EXPECT_EQ(controller_epoch(), 5u);
  advance(10ms, 10ms);
  EXPECT_EQ(answer_renewals(false), std::vector<uint64_t>{4});  // 2.4 s: given up
  EXPECT_EQ(controller_epoch(), 0u);
  auto text = log();
  auto fatal = text.find("event=lease_renew_fatal_expired epoch=5 seq=4 error=Some(Transport(\"ERR_TRANSPORT_RENEWAL_UNACKED\"))");
  auto failed = text.find("event=renew_input_lease_failed error=ERR_TRANSPORT_CONTROL_TRANSPORT: ERR_TRANSPORT_RENEWAL_TIMEOUT_WAIT");
  ASSERT_NE(fatal, std::string::npos);
  ASSERT_NE(failed, std::string::npos);
  EXPECT_LT(fatal, failed);
  EXPECT_FALSE(sent_of<msg::Heartbeat>().empty());  // the tick's heartbeat still goes out
  EXPECT_FALSE(heartbeat_.finished());
}

// The lease confirmed at 0 is renewed at 0.75 s and 1.75 s (each attempt waits 1 s); the second
// failure, at 2.75 s, gives it up. Only a peer silent all along costs the session then.
TEST_F(HeartbeatTest, ALeaseGivenUpOnASilentPeerEndsTheSessionAtOnce) {
  struct Case {
    const char* name;
    bool peer_talks;         // a HeartbeatAck every 250 ms
    bool second_renewal_ok;  // renewal #2 confirmed at 1.8 s
    bool ends;
  };
  const Case cases[] = {
      {"silent peer", false, false, true},
      {"peer alive, renewals unanswered", true, false, false},
      {"one renewal lost, the next confirmed", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open(capability::kAll);
    connection_ = std::make_shared<testing::RecordingConnection>();
    hand_over(5);
    start();
    for (auto t = 10ms; t <= 2740ms; t += 10ms) {
      advance(10ms);
      if (c.peer_talks && t % 250ms == 0ms) deliver(msg::HeartbeatAck{1});
      if (t == 1800ms && c.second_renewal_ok) {
        auto renews = sent_of<msg::LeaseRenew>();
        ASSERT_EQ(renews.size(), 2u);
        deliver(msg::LeaseRenewAck{5, renews[1].sequence, true});
      }
    }
    EXPECT_FALSE(heartbeat_.finished());
    EXPECT_TRUE(connection_->closes().empty());
    advance(10ms);  // 2.75 s
    ASSERT_EQ(heartbeat_.finished(), c.ends) << log();
    if (c.ends) {
      EXPECT_EQ(result(heartbeat_).error(), "ERR_TRANSPORT_CONTROL_TRANSPORT: ERR_TRANSPORT_RENEWAL_TIMEOUT_WAIT");
      auto closes = connection_->closes();
      ASSERT_FALSE(closes.empty());
      EXPECT_EQ(closes[0], (testing::RecordingConnection::Close{4, "heartbeat timeout"}));
      EXPECT_NE(log().find("event=lease_lost_peer_silent silent_ms=2750"), std::string::npos);
      EXPECT_EQ(controller_epoch(), 0u);
    } else {
      EXPECT_EQ(controller_epoch(), c.second_renewal_ok ? 5u : 0u);
      advance(750ms, 250ms);
      EXPECT_FALSE(heartbeat_.finished());
      EXPECT_TRUE(connection_->closes().empty());
      heartbeat_.cancel();
      settle();
    }
  }
}

// The peer's Heartbeat brings this side's tick forward only while the tick is at most half a
// period away, whether or not this side holds a lease; a brought-forward Heartbeat follows the
// acknowledgements of what came with the peer's (a LeaseRenew) in the same write, and the next
// tick comes a period and the slack later unless the peer's next Heartbeat comes first.
TEST_F(HeartbeatTest, ThePeersHeartbeatBringsADueTickForward) {
  struct Case {
    const char* name;
    std::chrono::milliseconds arrives;  // after this side's first tick
    bool lease;
    bool forward;
    bool with_renewal = false;  // a LeaseRenew came in the same write, ahead of the Heartbeat
  };
  const Case cases[] = {{"tick 50 ms away", 200ms, false, true},
                        {"tick exactly half a period away", 125ms, false, true},
                        {"tick 150 ms away", 100ms, false, false},
                        {"lease held", 200ms, true, true},
                        {"lease held, tick 150 ms away", 100ms, true, false},
                        {"a LeaseRenew with it", 200ms, false, true, true},
                        {"a LeaseRenew with it, tick 150 ms away", 100ms, false, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open(capability::kAll);
    connection_ = std::make_shared<testing::RecordingConnection>();
    start();  // heartbeat 1 at once
    if (c.lease) {
      hand_over(5);
      (void)sent();
    }
    ASSERT_EQ(sent_of<msg::Heartbeat>().size(), c.lease ? 0u : 1u);
    advance(c.arrives);
    const size_t writes_before = writes();
    std::vector<ControlMessage> arriving{msg::Heartbeat{40}};
    if (c.with_renewal) arriving.insert(arriving.begin(), msg::LeaseRenew{5, 1});
    for (const auto& m : arriving) {
      auto bytes = encode_control_frame(m);
      ASSERT_TRUE(bytes.has_value());
      in_->push(*bytes);
    }
    settle();
    auto frames = sent();
    const size_t acks = arriving.size();
    ASSERT_EQ(frames.size(), acks + (c.forward ? 1u : 0u));
    if (c.with_renewal) {
      EXPECT_TRUE(std::holds_alternative<msg::LeaseRenewAck>(frames[0]));
    }
    EXPECT_EQ(std::get<msg::HeartbeatAck>(frames[acks - 1]).sequence, 40u);
    if (c.forward) {
      EXPECT_EQ(std::get<msg::Heartbeat>(frames[acks]).sequence, 2u);
    }
    EXPECT_EQ(writes() - writes_before, 1u) << "the answers and the Heartbeat they brought forward go in one write";
    const auto next = c.forward ? c.arrives + kHeartbeatInterval + kHeartbeatFollowSlack : kHeartbeatInterval;
    advance(next - c.arrives - 10ms, 1ms);
    EXPECT_TRUE(sent_of<msg::Heartbeat>().empty()) << "ticked early";
    advance(10ms, 1ms);
    EXPECT_EQ(sent_of<msg::Heartbeat>().size(), 1u) << "no tick when due";
    heartbeat_.cancel();
    settle();
  }
}

// Frames that came together and that nothing answers tell the stream so once, for the transport
// to acknowledge them at once; where one of them is answered (by the loop or the dispatcher),
// the acknowledgement rides with that answer and the stream is told nothing.
TEST_F(HeartbeatTest, FramesNothingAnswersAreSaidToBeSo) {
  struct Case {
    const char* name;
    std::vector<std::vector<ControlMessage>> arrivals;  // each one read at once
    size_t told;
  };
  const Case cases[] = {
      {"an answer to a heartbeat", {{msg::HeartbeatAck{1}}}, 1},
      {"two answers together", {{msg::HeartbeatAck{1}, msg::HeartbeatAck{1}}}, 1},
      {"two answers apart", {{msg::HeartbeatAck{1}}, {msg::HeartbeatAck{1}}}, 2},
      {"a heartbeat, answered by the loop", {{msg::Heartbeat{40}}}, 0},
      {"a heartbeat with an answer", {{msg::HeartbeatAck{1}, msg::Heartbeat{40}}}, 0},
      {"a renewal, answered", {{msg::LeaseRenew{5, 1}}}, 0},
      {"clipboard text", {{msg::ClipboardText{"x"}}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open(capability::kAll);
    connection_ = std::make_shared<testing::RecordingConnection>();
    start();
    advance(200ms);  // a peer's Heartbeat now brings the tick forward
    for (const auto& arrival : c.arrivals) {
      for (const auto& m : arrival) {
        auto bytes = encode_control_frame(m);
        ASSERT_TRUE(bytes.has_value());
        in_->push(*bytes);
      }
      settle();
    }
    {
      std::lock_guard lk(in_->mu);
      EXPECT_EQ(in_->unanswered, c.told);
    }
    heartbeat_.cancel();
    settle();
  }
}

// Heartbeats that come together while the loop waits for its tick are each answered with their
// own HeartbeatAck, in order, ahead of the Heartbeat they brought forward.
TEST_F(HeartbeatTest, EachWaitingHeartbeatGetsItsOwnAnswer) {
  open(capability::kAll);
  connection_ = std::make_shared<testing::RecordingConnection>();
  start();  // heartbeat 1 at once
  (void)sent();
  advance(200ms);
  for (uint64_t sequence : {40u, 41u, 42u}) {
    auto bytes = encode_control_frame(msg::Heartbeat{sequence});
    ASSERT_TRUE(bytes.has_value());
    in_->push(*bytes);
  }
  settle();
  std::vector<uint64_t> acked;
  for (const auto& m : sent())
    if (const auto* ack = std::get_if<msg::HeartbeatAck>(&m)) acked.push_back(ack->sequence);
  EXPECT_EQ(acked, (std::vector<uint64_t>{40, 41, 42}));
  heartbeat_.cancel();
  settle();
}

// Once in phase, each of the peer's Heartbeats carries this side's along in one write (with a
// renewal when one is due, also while this side holds a lease), the own timer never fires in
// between, and the ticks keep the peer's period; without the peer they run on their own.
TEST_F(HeartbeatTest, TicksFollowThePeersPhaseAndRunOnTheirOwnWithoutIt) {
  for (bool lease : {false, true}) {
    SCOPED_TRACE(lease ? "holding a lease on the peer" : "no lease");
    open(capability::kAll);
    connection_ = std::make_shared<testing::RecordingConnection>();
    if (lease) hand_over(5);
    start();
    advance(200ms, 1ms);
    (void)sent();
    answer_renewals(true);
    uint64_t expected = 2;
    size_t renewals = 0;
    for (int period = 0; period < 8; ++period) {
      const size_t writes_before = writes();
      deliver(msg::Heartbeat{static_cast<uint64_t>(100 + period)});
      // One write per period, the idle pair's count: the answer, a renewal when due, the Heartbeat.
      EXPECT_EQ(writes() - writes_before, 1u) << "period " << period;
      auto frames = sent();
      ASSERT_FALSE(frames.empty());
      EXPECT_EQ(std::get<msg::HeartbeatAck>(frames.front()).sequence, static_cast<uint64_t>(100 + period));
      EXPECT_EQ(std::get<msg::Heartbeat>(frames.back()).sequence, expected++) << "period " << period;
      for (const auto& m : frames)
        if (const auto* r = std::get_if<msg::LeaseRenew>(&m)) {
          ++renewals;
          deliver(msg::LeaseRenewAck{r->epoch, r->sequence, true});
        }
      advance(kHeartbeatInterval, 1ms);
    }
    EXPECT_EQ(renewals, lease ? 2u : 0u) << "a renewal on every fourth tick, 750 ms after each confirmation";
    EXPECT_EQ(controller_epoch(), lease ? 5u : 0u);
    EXPECT_TRUE(sent_of<msg::Heartbeat>().empty()) << "the own timer fired before the peer's Heartbeat";
    advance(kHeartbeatFollowSlack, 1ms);
    EXPECT_EQ(sent_of<msg::Heartbeat>().size(), 1u);
    size_t own = 0;
    for (int tick = 0; tick < 4; ++tick) {
      advance(kHeartbeatInterval, 1ms);
      for (const auto& m : sent()) {
        if (std::holds_alternative<msg::Heartbeat>(m)) ++own;
        if (const auto* r = std::get_if<msg::LeaseRenew>(&m)) deliver(msg::LeaseRenewAck{r->epoch, r->sequence, true});
      }
    }
    EXPECT_EQ(own, 4u);
    heartbeat_.cancel();
    settle();
  }
}

// Input queued to ride (the periodic state sync) wakes no write of its own and leaves with the
// next Heartbeat, in the same write.
TEST_F(HeartbeatTest, RidingInputLeavesWithTheNextHeartbeat) {
  open(capability::kAll);
  start();  // heartbeat 1 at once
  (void)sent();
  advance(100ms);
  const size_t writes_before = writes();
  const ControlMessage sync = msg::LeasedInput{5, input::InputEvent{1, 0, input::StateSync{}}};
  ASSERT_TRUE(queue_riding_input(*session_->writer, sync).has_value());
  advance(140ms);
  EXPECT_EQ(writes(), writes_before) << "the riding input woke a write of its own";
  advance(10ms);  // the tick at 250 ms
  EXPECT_EQ(writes() - writes_before, 1u);
  EXPECT_EQ(sent(), (std::vector<ControlMessage>{msg::Heartbeat{2}, sync}));
}

TEST_F(HeartbeatTest, SlowHeartbeatWriteIsLoggedAndSkipped) {
  open(capability::kAll);
  out_->set_stalled(true);
  start();  // heartbeat 1 waits for the stalled stream
  for (int i = 0; i < 15; ++i) {
    advance(1000ms, 250ms);
    deliver(msg::HeartbeatAck{0});  // the peer is alive
  }
  EXPECT_NE(log().find("event=send_timeout sequence=1 timeout_ms=15000"), std::string::npos);
  EXPECT_FALSE(heartbeat_.finished());
  EXPECT_TRUE(connection_->closes().empty());
}

TEST_F(HeartbeatTest, ClosingEndsQuietly) {
  open(capability::kAll);
  start();
  out_->set_stalled(true);
  advance(250ms, 250ms);  // a heartbeat is being written
  session_->closing->store(true);
  out_->break_pipe();
  settle();
  ASSERT_TRUE(heartbeat_.finished());
  EXPECT_TRUE(result(heartbeat_).has_value());
  EXPECT_TRUE(connection_->closes().empty());
}

// A tick that comes while the acknowledgement of the peer's closing notice is still being
// written ends nothing before it is out.
TEST_F(HeartbeatTest, ClosingWaitsForTheAcknowledgementOfThePeersNotice) {
  const std::pair<ControlMessage, ControlMessage> notices[] = {
      {msg::Release{}, msg::ReleaseAck{}},
      {msg::TrustRevocation{}, msg::TrustRevocationAck{}},
      {msg::Disconnect{}, msg::DisconnectAck{}},
  };
  for (const auto& [notice, ack] : notices) {
    open(capability::kAll);
    connection_ = std::make_shared<testing::RecordingConnection>();
    start();
    (void)sent();
    out_->set_stalled(true);
    deliver(notice);
    ASSERT_TRUE(session_->closing->load());
    advance(1000ms, 250ms);  // ticks pass while the ack waits for the stream
    EXPECT_FALSE(heartbeat_.finished()) << "the session ended before its acknowledgement went out";
    out_->set_stalled(false);
    settle();
    EXPECT_EQ(sent(), std::vector<ControlMessage>{ack});
    ASSERT_TRUE(heartbeat_.finished());
    EXPECT_TRUE(result(heartbeat_).has_value());
    EXPECT_TRUE(connection_->closes().empty());
  }
}

TEST_F(HeartbeatTest, FailedSendEndsWithCodeSix) {
  open(capability::kAll);
  start();
  out_->break_pipe();
  advance(250ms, 250ms);
  ASSERT_TRUE(heartbeat_.finished());
  auto r = result(heartbeat_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("ERR_TRANSPORT_CONTROL_TRANSPORT: ", 0), 0u);
  EXPECT_EQ(connection_->closes(), (std::vector<testing::RecordingConnection::Close>{{6, "heartbeat failed"}}));
  EXPECT_NE(log().find("event=send_failed sequence="), std::string::npos);
}

}  // namespace
}  // namespace danvelo::control
