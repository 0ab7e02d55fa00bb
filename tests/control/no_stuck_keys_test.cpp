// Whatever ends a session on the controlled side, every key and button the controller held is
// released through the injector and the lease is freed.
#include "control/heartbeat.h"
#include "control/input_lease.h"
#include "control/peer_notices.h"
#include "control_pair.h"

namespace danvelo::control {
namespace {

using namespace std::chrono_literals;
using input::InputEvent;
using input::InputPayload;
using input::Key;
using input::MouseButton;
using input::PointerButton;
using input::WindowsScanKey;

constexpr WindowsScanKey kA{0x1E, false};
constexpr WindowsScanKey kShift{0x2A, false};

class NoStuckKeysTest : public testing::ControlPairTest {
 public:
  // The pacer's part of a handoff: answers the placement request.
  void place_pointer() {
    auto request = take_pending_pointer_handoff(*session_);
    ASSERT_TRUE(request.has_value());
    request->reply.send(base::Status{});
    settle();
  }
  // The peer takes control with epoch 1 and holds Shift, A and the left button.
  void take_control_and_hold() {
    deliver(msg::PointerHandoff{1, EdgeDirection::Left, 500'000});
    place_pointer();
    auto results = sent_of<msg::HandoffResult>();
    ASSERT_EQ(results, (std::vector<msg::HandoffResult>{{1, true, std::nullopt}}));
    deliver(msg::LeasedInput{1, InputEvent{1, 1, Key{kShift, true}}});
    deliver(msg::LeasedInput{1, InputEvent{2, 2, Key{kA, true}}});
    deliver(msg::LeasedInput{1, InputEvent{3, 3, PointerButton{MouseButton::Left, true}}});
    ASSERT_EQ(injector_.calls().size(), 3u);
    ASSERT_TRUE(process_input_lease_registry().snapshot().held);
    injector_.clear();
  }
  void expect_everything_released() {
    EXPECT_EQ(injector_.payloads(), (std::vector<InputPayload>{Key{kA, false}, PointerButton{MouseButton::Left, false}, Key{kShift, false}}));
    for (const auto& c : injector_.calls()) EXPECT_EQ(c.platform, input::kPlatformWindows);
    EXPECT_FALSE(process_input_lease_registry().snapshot().held);
  }
};

TEST_F(NoStuckKeysTest, EverySessionEndingReleasesWhatIsHeld) {
  struct Case {
    const char* ending;
    std::function<void(NoStuckKeysTest&)> end;
  };
  const Case cases[] = {
      {"peer silent",
       [](NoStuckKeysTest& t) {
         auto connection = std::make_shared<testing::RecordingConnection>();
         auto heartbeat = t.spawn(heartbeat_loop(connection, t.session_));
         t.advance(15'000ms, 250ms);
         ASSERT_TRUE(heartbeat.finished());
         t.control_task_.cancel();  // the session's receivers end with the heartbeat
         t.settle();
       }},
      {"connection lost", [](NoStuckKeysTest& t) { t.in_->break_pipe(); t.settle(); }},
      {"trust revoked", [](NoStuckKeysTest& t) { t.deliver(msg::TrustRevocation{}); }},
      {"released", [](NoStuckKeysTest& t) { t.deliver(msg::Release{}); }},
      {"disconnect", [](NoStuckKeysTest& t) { t.deliver(msg::Disconnect{}); }},
      {"lease expired",
       [](NoStuckKeysTest& t) {
         t.advance(3000ms, 250ms);
         ASSERT_TRUE(input_lease_expired(*t.session_->lease));
         ASSERT_TRUE(drop_input_lease(*t.session_->lease, t.injector_));  // what the pacer does on expiry
       }},
      {"handoff cancelled",
       [](NoStuckKeysTest& t) {
         t.deliver(msg::HandoffCancel{1});
         t.place_pointer();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ending);
    open(capability::kAll);
    take_control_and_hold();
    c.end(*this);
    expect_everything_released();
    control_task_.cancel();
    settle();
    process_input_lease_registry().reset_for_test();
    injector_.clear();
  }
}

TEST_F(NoStuckKeysTest, RevokedPeerIsCutOffBeforeItIsTold) {
  open(capability::kAll);
  take_control_and_hold();
  stop_revoked_peer_input(*session_, injector_);
  expect_everything_released();
  EXPECT_TRUE(session_->closing->load());
  injector_.clear();
  // Input already on its way, and a new handoff with its input, find nothing to run under.
  deliver(msg::LeasedInput{1, InputEvent{4, 4, Key{kA, true}}});
  deliver(msg::PointerHandoff{2, EdgeDirection::Left, 500'000});
  EXPECT_FALSE(take_pending_pointer_handoff(*session_).has_value());
  deliver(msg::LeasedInput{2, InputEvent{5, 5, Key{kShift, true}}});
  EXPECT_TRUE(injector_.calls().empty());
  auto results = sent_of<msg::HandoffResult>();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].epoch, 2u);
  EXPECT_TRUE(results[0].error.has_value());
  EXPECT_FALSE(process_input_lease_registry().snapshot().held);
}

}  // namespace
}  // namespace danvelo::control
