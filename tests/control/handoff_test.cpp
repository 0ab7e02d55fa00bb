// The controller's side of the lease: handoff, cancel, the confirmed-expiry wait and leased input.
#include "control/handoff.h"

#include <fmt/format.h>

#include "control/handoff_service.h"
#include "control/leased_input.h"
#include "control/pointer_route.h"

#include "control_pair.h"

namespace danvelo::control {
namespace {

using namespace std::chrono_literals;
using input::InputEvent;

class HandoffTest : public testing::ControlPairTest {
 protected:
  base::TaskHandle<ControlResult<>> handoff(uint64_t epoch, uint8_t edge = 1, double position = 0.5) {
    return spawn(request_pointer_handoff(session_, epoch, edge, position));
  }
  // A handoff of `epoch` the peer accepts.
  void hand_over(uint64_t epoch) {
    auto h = handoff(epoch);
    ASSERT_EQ(sent_of<msg::PointerHandoff>().size(), 1u);
    deliver(msg::HandoffResult{epoch, true, std::nullopt});
    ASSERT_TRUE(h.finished());
    ASSERT_TRUE(result(h).has_value());
  }
  uint64_t controller_epoch() { return session_->shared->controller_epoch->load(); }
};

TEST(HandoffPositionTest, MillionthsRoundHalvesAwayFromZero) {
  EXPECT_EQ(handoff_position_millionths(0.0), 0u);
  EXPECT_EQ(handoff_position_millionths(1.0), 1'000'000u);
  EXPECT_EQ(handoff_position_millionths(0.0000025), 3u);
  EXPECT_EQ(handoff_position_millionths(0.5), 500'000u);
  EXPECT_EQ(handoff_position_millionths(5000.0), 4'294'967'295u);
}

TEST_F(HandoffTest, RefusedBeforeAnythingIsSent) {
  open(capability::kAll & ~capability::kInputLease);
  auto h = handoff(1);
  settle();
  EXPECT_EQ(result(h).error().display(), "ERR_TRANSPORT_CONTROL_FRAME: ERR_TRANSPORT_UNSUPPORTED_HANDOFF");
  session_.reset();
  open(capability::kAll);
  for (double bad : {-0.1, 1.1, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    auto r = handoff(1, 1, bad);
    settle();
    EXPECT_EQ(result(r).error().display(), "ERR_TRANSPORT_CONTROL_FRAME: ERR_TRANSPORT_INVALID_HANDOFF_PARAMS");
  }
  auto zero = handoff(0);
  settle();
  EXPECT_EQ(result(zero).error().display(), "ERR_TRANSPORT_CONTROL_FRAME: ERR_TRANSPORT_INVALID_HANDOFF_PARAMS");
  EXPECT_TRUE(sent().empty());
  hand_over(5);
  auto again = handoff(6);
  settle();
  EXPECT_EQ(result(again).error().display(), "ERR_TRANSPORT_CONTROL_FRAME: ERR_TRANSPORT_INVALID_HANDOFF_PARAMS");
}

TEST_F(HandoffTest, SuccessRecordsTheEpochAndTheFirstConfirmation) {
  open(capability::kAll);
  auto h = handoff(7, 2, 0.0000025);
  auto frames = sent_of<msg::PointerHandoff>();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], (msg::PointerHandoff{7, EdgeDirection::Right, 3}));
  advance(200ms);
  deliver(msg::HandoffResult{7, true, std::nullopt});
  ASSERT_TRUE(result(h).has_value());
  EXPECT_EQ(controller_epoch(), 7u);
  auto lease = *session_->shared->controller_lease->lock_ignoring_poison();
  EXPECT_EQ(lease.epoch, 7u);
  EXPECT_EQ(lease.last_confirmed_renewal, clock_->now());
}

// A peer that does not answer is given up within a second of the request: its answer is awaited
// 750 ms, the cancel that follows until the second is up.
TEST_F(HandoffTest, TimeoutThenCancel) {
  open(capability::kAll);
  auto h = handoff(3);
  advance(740ms);
  EXPECT_FALSE(h.finished());
  EXPECT_TRUE(sent_of<msg::HandoffCancel>().empty());
  advance(10ms);
  ASSERT_EQ(sent_of<msg::HandoffCancel>(), std::vector<msg::HandoffCancel>{msg::HandoffCancel{3}});
  deliver(msg::HandoffResult{3, false, std::nullopt});
  EXPECT_EQ(result(h).error().display(), "ERR_TRANSPORT_CONTROL_TRANSPORT: ERR_TRANSPORT_HANDOFF_TIMEOUT");
  EXPECT_EQ(controller_epoch(), 0u);

  auto both = handoff(4);
  advance(990ms);
  EXPECT_FALSE(both.finished());
  advance(10ms);
  EXPECT_EQ(result(both).error().display(),
            "ERR_TRANSPORT_CONTROL_TRANSPORT: ERR_TRANSPORT_CONTROL_TRANSPORT: ERR_TRANSPORT_HANDOFF_TIMEOUT; handoff release "
            "unconfirmed: ERR_TRANSPORT_CONTROL_TRANSPORT: ERR_TRANSPORT_HANDOFF_TIMEOUT");
}

TEST_F(HandoffTest, PeerRefusalIsAnInjectionErrorAfterAConfirmedCancel) {
  open(capability::kAll);
  auto h = handoff(3);
  deliver(msg::HandoffResult{3, true, std::string("ERR_TRANSPORT_CONTROL_FRAME: ERR_TRANSPORT_LEASE_CONFLICT")});
  EXPECT_FALSE(h.finished());
  EXPECT_EQ(sent_of<msg::HandoffCancel>().size(), 1u);
  deliver(msg::HandoffResult{3, false, std::nullopt});
  EXPECT_EQ(result(h).error().display(), "ERR_TRANSPORT_INJECTION: ERR_TRANSPORT_CONTROL_FRAME: ERR_TRANSPORT_LEASE_CONFLICT");
}

TEST_F(HandoffTest, CancelChecksAndTheConfirmedCancel) {
  open(capability::kAll);
  auto zero = spawn(cancel_pointer_handoff(session_, 0));
  settle();
  EXPECT_EQ(result(zero).error().display(), "ERR_TRANSPORT_CONTROL_FRAME: ERR_TRANSPORT_CANCEL_NO_EPOCH");
  hand_over(9);
  auto wrong = spawn(cancel_pointer_handoff(session_, 7));
  settle();
  EXPECT_EQ(result(wrong).error().display(), "ERR_TRANSPORT_CONTROL_FRAME: ERR_TRANSPORT_CANCEL_EPOCH_MISMATCH");
  auto input = spawn(send_leased_input(session_, 9, InputEvent{1, 1, input::PointerButton{input::MouseButton::Left, true}}));
  settle();
  ASSERT_TRUE(result(input).has_value());
  EXPECT_FALSE(session_->sender_stream->state.pressed_buttons.empty());
  auto c = spawn(cancel_pointer_handoff(session_, 9));
  settle();
  EXPECT_EQ(controller_epoch(), 0u);
  EXPECT_EQ(sent_of<msg::HandoffCancel>(), std::vector<msg::HandoffCancel>{msg::HandoffCancel{9}});
  deliver(msg::HandoffResult{9, false, std::nullopt});
  ASSERT_TRUE(result(c).has_value());
  EXPECT_EQ(session_->sender_stream->state, input::InputStreamState{});
  // With no epoch current the cancel is still sent.
  auto idle = spawn(cancel_pointer_handoff(session_, 11));
  settle();
  EXPECT_EQ(sent_of<msg::HandoffCancel>().size(), 1u);
  deliver(msg::HandoffResult{11, false, std::nullopt});
  EXPECT_TRUE(result(idle).has_value());
}

TEST_F(HandoffTest, UnansweredCancelWaitsForTheConfirmedExpiry) {
  open(capability::kAll);
  hand_over(9);
  advance(1000ms);
  auto c = spawn(cancel_pointer_handoff(session_, 9));
  advance(1500ms);  // the cancel times out 2.5 s after the confirmation
  EXPECT_NE(log().find("event=await_confirmed_expiry epoch=9 remaining_ms=3500"), std::string::npos);
  advance(3490ms);
  EXPECT_FALSE(c.finished());
  advance(10ms);
  ASSERT_TRUE(c.finished());
  EXPECT_TRUE(result(c).has_value());

  // Never confirmed for this epoch: no wait.
  auto never = spawn(cancel_pointer_handoff(session_, 12));
  advance(1500ms);
  EXPECT_EQ(result(never).error().display(), "ERR_TRANSPORT_CONTROL_TRANSPORT: ERR_TRANSPORT_LEASE_UNCONFIRMED");
}

// A peer that ended the session in order dropped its lease with it, and a stopping program closes
// every session: either ends the wait for the confirmed expiry at once, before it or during it.
TEST_F(HandoffTest, TheExpiryWaitEndsOnThePeersOrderlyEndOrThisSidesStop) {
  enum class End { PeerEndedBefore, PeerEndsWhileWaiting, StopWhileWaiting };
  for (End end : {End::PeerEndedBefore, End::PeerEndsWhileWaiting, End::StopWhileWaiting}) {
    SCOPED_TRACE(static_cast<int>(end));
    session_.reset();
    open(capability::kAll);
    hand_over(9);
    base::StopFlag stop;
    if (end == End::PeerEndedBefore) session_->shared->peer_ended.request();
    auto wait = spawn(await_confirmed_lease_expiry(release_credential(*session_), 9, stop));
    settle();
    if (end != End::PeerEndedBefore) {
      advance(1000ms);
      EXPECT_FALSE(wait.finished());
      if (end == End::PeerEndsWhileWaiting) session_->shared->peer_ended.request();
      else stop.request();
      settle();
    }
    ASSERT_TRUE(wait.finished());
    EXPECT_TRUE(result(wait).has_value());
    EXPECT_EQ(controller_epoch(), 0u);
  }
  EXPECT_NE(log().find("event=confirmed_expiry_not_awaited epoch=9 reason=stopping"), std::string::npos) << log();
}

TEST_F(HandoffTest, RefusedCancelBlocksTheExpiryWaitUntilACancelSucceeds) {
  open(capability::kAll);
  hand_over(9);
  auto c = spawn(cancel_pointer_handoff(session_, 9));
  settle();
  deliver(msg::HandoffResult{9, false, std::string("ERR_TRANSPORT_INJECTION: stuck")});
  EXPECT_EQ(result(c).error().display(), "ERR_TRANSPORT_INJECTION: ERR_TRANSPORT_INJECTION: stuck");
  auto credential = release_credential(*session_);
  auto wait = spawn(await_confirmed_lease_expiry(credential, 9));
  settle();
  EXPECT_EQ(result(wait).error().display(), "ERR_TRANSPORT_INJECTION: ERR_TRANSPORT_RELEASE_FAILED");
  auto again = spawn(cancel_pointer_handoff(session_, 9));
  settle();
  deliver(msg::HandoffResult{9, false, std::nullopt});
  ASSERT_TRUE(result(again).has_value());
  EXPECT_TRUE(confirmed_expiry_deadline(*credential, 9).has_value());
}

TEST_F(HandoffTest, LeasedInputRefusals) {
  open(capability::kAll);
  auto button = [](uint64_t seq) { return InputEvent{seq, 1, input::PointerButton{input::MouseButton::Left, true}}; };
  struct Case {
    uint64_t epoch;
    InputEvent event;
    const char* want;
  };
  hand_over(4);
  const Case cases[] = {
      {0, button(1), "ERR_TRANSPORT_CONTROL_FRAME: ERR_TRANSPORT_NO_LEASE"},
      {5, button(1), "ERR_TRANSPORT_CONTROL_FRAME: ERR_TRANSPORT_NO_LEASE"},
      {4, InputEvent{1, 1, input::PointerMove{1, 1}}, "ERR_TRANSPORT_CONTROL_FRAME: ERR_TRANSPORT_WRONG_CHANNEL"},
  };
  for (const auto& c : cases) {
    auto r = spawn(send_leased_input(session_, c.epoch, c.event));
    settle();
    EXPECT_EQ(result(r).error().display(), c.want);
  }
  auto first = spawn(send_leased_input(session_, 4, button(40)));  // any first sequence
  settle();
  ASSERT_TRUE(result(first).has_value());
  auto frames = sent_of<msg::LeasedInput>();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].epoch, 4u);
  for (uint64_t seq : {40u, 39u}) {
    auto r = spawn(send_leased_input(session_, 4, button(seq)));
    settle();
    EXPECT_EQ(result(r).error().display(), fmt::format("ERR_TRANSPORT_CONTROL_FRAME: input sequence {} is not newer than 40", seq));
  }
  session_->closing->store(true);
  auto closing = spawn(send_leased_input(session_, 4, button(41)));
  settle();
  EXPECT_EQ(result(closing).error().display(), "ERR_TRANSPORT_CONTROL_FRAME: ERR_TRANSPORT_CLOSING");
}

TEST_F(HandoffTest, LeasedKeysTravelInTheAgreedEncoding) {
  open(capability::kAll & ~capability::kPhysicalHidKeys);
  hand_over(4);
  auto r = spawn(send_leased_input(session_, 4, InputEvent{1, 1, input::Key{input::HidKey{7, 0x04}, true}}));
  settle();
  ASSERT_TRUE(result(r).has_value());
  auto frames = sent_of<msg::LeasedInput>();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].event.payload, (input::InputPayload{input::Key{input::WindowsScanKey{0x1E, false}, true}}));
}

TEST_F(HandoffTest, ServiceLevelHandoffKeepsACredentialUntilItHasServed) {
  open(capability::kAll);
  auto service = std::make_shared<transport::TransportService>(io_.get_executor(), nullptr, nullptr, nullptr);
  auto route = std::make_shared<PointerRoute>(std::make_shared<PointerRouteParts>());
  (*service->live.lock_ignoring_poison())["s1"] = transport::SessionHandles{nullptr, session_, route, metrics_};
  auto run = [&](base::Task<base::Status> t) { return spawn(std::move(t)); };
  auto missing = run(request_pointer_handoff(service, "nope", 3, 1, 0.5));
  settle();
  EXPECT_EQ(result(missing).error(), "ERR_TRANSPORT_NO_AUTHED_SESSION");

  auto h = run(request_pointer_handoff(service, "s1", 3, 1, 0.5));
  settle();
  EXPECT_TRUE(service->release_credentials.lock_ignoring_poison()->contains("s1"));  // stored before the request
  EXPECT_EQ(route->epoch(), 0u);
  deliver(msg::HandoffResult{3, true, std::nullopt});
  ASSERT_TRUE(result(h).has_value());
  EXPECT_EQ(route->epoch(), 3u);

  // The forced release from the credential, after the session left the live table.
  service->live.lock_ignoring_poison()->clear();
  auto wait = run(await_release_credential_expiry(service, "s1", 3));
  advance(5990ms, 500ms);
  EXPECT_FALSE(wait.finished());
  EXPECT_EQ(controller_epoch(), 0u);
  advance(10ms);
  ASSERT_TRUE(result(wait).has_value());
  EXPECT_FALSE(service->release_credentials.lock_ignoring_poison()->contains("s1"));
  auto again = run(await_release_credential_expiry(service, "s1", 3));
  settle();
  EXPECT_EQ(result(again).error(), "ERR_TRANSPORT_NO_RELEASE_CREDENTIAL");

  // A confirmed cancel removes it too.
  (*service->live.lock_ignoring_poison())["s1"] = transport::SessionHandles{nullptr, session_, route, metrics_};
  auto second = run(request_pointer_handoff(service, "s1", 4, 1, 0.5));
  deliver(msg::HandoffResult{4, true, std::nullopt});
  ASSERT_TRUE(result(second).has_value());
  ASSERT_TRUE(service->release_credentials.lock_ignoring_poison()->contains("s1"));
  auto cancel = run(cancel_pointer_handoff(service, "s1", 4));
  EXPECT_TRUE(service->release_credentials.lock_ignoring_poison()->contains("s1"));
  deliver(msg::HandoffResult{4, false, std::nullopt});
  ASSERT_TRUE(result(cancel).has_value());

  // A handoff that never succeeded sent its own cancel: releasing it ends at once, sending nothing.
  auto refused = run(request_pointer_handoff(service, "s1", 5, 1, 0.5));
  deliver(msg::HandoffResult{5, true, std::string("ERR_TRANSPORT_CONTROL_FRAME: ERR_TRANSPORT_LEASE_CONFLICT")});
  deliver(msg::HandoffResult{5, false, std::nullopt});
  ASSERT_FALSE(result(refused).has_value());
  (void)sent();  // what was sent so far
  auto release = run(cancel_pointer_handoff(service, "s1", 5));
  settle();
  ASSERT_TRUE(release.finished());
  EXPECT_TRUE(result(release).has_value());
  EXPECT_TRUE(sent_of<msg::HandoffCancel>().empty());
  EXPECT_FALSE(service->release_credentials.lock_ignoring_poison()->contains("s1"));
  EXPECT_TRUE(service->release_credentials.lock_ignoring_poison()->empty());
}

}  // namespace
}  // namespace danvelo::control
