#include "control/input_lease.h"

#include <gtest/gtest.h>

#include "fake_injector.h"
#include "input/key_mapping.h"
#include "input/pointer_motion.h"
#include "input/sim_fixture.h"

namespace danvelo::control {
namespace {

using input::InputEvent;
using input::Key;
using input::MouseButton;
using input::PointerButton;
using input::StateSync;
using input::Wheel;
using input::WindowsScanKey;
using std::chrono::milliseconds;

const LeaseError kConflict{LeaseError::Kind::Protocol, kLeaseConflict};
const LeaseError kExpired{LeaseError::Kind::Protocol, kLeaseExpired};

constexpr WindowsScanKey kA{0x1E, false};
constexpr WindowsScanKey kShift{0x2A, false};

InputEvent ev(uint64_t seq, input::InputPayload p) { return InputEvent{seq, 1000 + seq, std::move(p)}; }

class InputLeaseTest : public input::testing::SimDesktopTest {
 protected:
  void SetUp() override {
    SimDesktopTest::SetUp();
    a_.offer_controller_platform(input::kPlatformWindows);
    b_.offer_controller_platform(input::kPlatformWindows);
  }
  // Acquired and activated under `epoch`.
  void activate(InputLeaseState& lease, uint64_t epoch) {
    ASSERT_TRUE(acquire_input_lease(lease, epoch));
    ASSERT_TRUE(activate_input_lease(lease, epoch));
  }

  std::shared_ptr<ManualControlClock> clock_ = std::make_shared<ManualControlClock>();
  InputLeaseRegistry registry_;
  InputLeaseState a_{clock_, registry_};
  InputLeaseState b_{clock_, registry_};
  testing::RecordingInjector injector_;
};

TEST_F(InputLeaseTest, IdsAreDistinctAndNeverZero) {
  EXPECT_NE(a_.id(), 0u);
  EXPECT_NE(a_.id(), b_.id());
}

TEST_F(InputLeaseTest, AcquireRefusals) {
  EXPECT_EQ(acquire_input_lease(a_, 0).error(), kConflict);
  EXPECT_FALSE(registry_.snapshot().held);
  EXPECT_EQ(a_.snapshot().epoch, 0u);

  ASSERT_TRUE(acquire_input_lease(a_, 7));
  EXPECT_EQ(acquire_input_lease(a_, 8).error(), kConflict);  // the holder itself
  EXPECT_EQ(acquire_input_lease(b_, 9).error(), kConflict);
  clock_->advance(std::chrono::seconds(10));  // expired, still named by the registry
  EXPECT_TRUE(input_lease_expired(a_));
  EXPECT_EQ(acquire_input_lease(b_, 9).error(), kConflict);
  ASSERT_TRUE(drop_input_lease(a_, injector_));
  ASSERT_TRUE(acquire_input_lease(b_, 9));
  auto r = registry_.snapshot();
  EXPECT_TRUE(r.held);
  EXPECT_EQ(r.holder_id, b_.id());
  EXPECT_EQ(r.holder_epoch, 9u);
}

TEST_F(InputLeaseTest, AcquireResetsTheStreamModelInjectsNothingAndBumpsTheMoveCounter) {
  activate(a_, 1);
  ASSERT_TRUE(*inject_leased_input(a_, 1, ev(1, Key{kA, true}), injector_));
  ASSERT_TRUE(release_input_lease(a_, 1));  // keeps the stream model
  EXPECT_FALSE(a_.snapshot().input_stream.pressed_keys.empty());
  injector_.clear();
  uint64_t moves = input::physical_move_counter().load();
  ASSERT_TRUE(acquire_input_lease(a_, 2));
  EXPECT_EQ(input::physical_move_counter().load(), moves + 1);
  EXPECT_TRUE(injector_.calls().empty());
  auto f = a_.snapshot();
  EXPECT_EQ(f.input_stream, input::InputStreamState{});
  EXPECT_EQ(f.epoch, 2u);
  EXPECT_FALSE(f.handoff_complete);
  EXPECT_EQ(f.last_renewal_seq, 0u);
  EXPECT_EQ(f.expiry, clock_->now() + kInputLeaseDuration);
}

// What an earlier run left held down is let go as a controller begins, before any of its input.
TEST_F(InputLeaseTest, AcquireReleasesWhatTheInjectionDeviceStillHolds) {
  desk_->with_state([](auto& st) { st.held_from_before = {"Control_L", "button 1"}; });
  ASSERT_TRUE(acquire_input_lease(a_, 1));
  EXPECT_TRUE(desk_->with_state([](auto& st) { return st.held_from_before.empty(); }));
  EXPECT_NE(app_log().find("[input] (thread=main) event=held_input_released at=lease released=Control_L,button 1"), std::string::npos) << app_log();
  ASSERT_TRUE(drop_input_lease(a_, injector_));
  const auto before = app_log();
  ASSERT_TRUE(acquire_input_lease(b_, 2));
  EXPECT_EQ(app_log(), before) << "nothing held, nothing logged";
}

TEST_F(InputLeaseTest, RenewalSequence) {
  ASSERT_TRUE(acquire_input_lease(a_, 3));
  EXPECT_EQ(renew_input_lease(a_, 3, 0).error(), kExpired);
  clock_->advance(milliseconds(2000));
  ASSERT_TRUE(renew_input_lease(a_, 3, 1));
  EXPECT_EQ(a_.snapshot().expiry, clock_->now() + kInputLeaseDuration);
  EXPECT_FALSE(a_.snapshot().handoff_complete);  // a renewal keeps a pending lease pending
  EXPECT_EQ(renew_input_lease(a_, 3, 1).error(), kExpired);
  ASSERT_TRUE(renew_input_lease(a_, 3, 5));
  EXPECT_EQ(renew_input_lease(a_, 3, 4).error(), kExpired);
  EXPECT_EQ(renew_input_lease(a_, 4, 6).error(), kExpired);  // wrong epoch
  EXPECT_EQ(renew_input_lease(b_, 3, 6).error(), kExpired);  // not the holder
}

TEST_F(InputLeaseTest, ExpiryAtThreeSeconds) {
  struct Case {
    const char* what;
    milliseconds after_activation;
    bool expired;
  };
  const Case cases[] = {{"just before", milliseconds(2999), false}, {"exactly at", milliseconds(3000), true}};
  uint64_t epoch = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    activate(a_, ++epoch);
    clock_->advance(c.after_activation);
    EXPECT_EQ(input_lease_expired(a_), c.expired);
    EXPECT_EQ(*inject_leased_input(a_, epoch, ev(1, PointerButton{MouseButton::Left, true}), injector_), !c.expired);
    EXPECT_EQ(activate_input_lease(a_, epoch).has_value(), !c.expired);
    ASSERT_TRUE(drop_input_lease(a_, injector_));
    EXPECT_FALSE(input_lease_expired(a_));  // no epoch, no expiry
  }
  // A renewal at 2.9 s carries the lease past the first 3 s.
  activate(a_, 20);
  clock_->advance(milliseconds(2900));
  ASSERT_TRUE(renew_input_lease(a_, 20, 1));
  clock_->advance(milliseconds(2900));
  EXPECT_FALSE(input_lease_expired(a_));
  clock_->advance(milliseconds(100));
  EXPECT_TRUE(input_lease_expired(a_));
  EXPECT_EQ(renew_input_lease(a_, 20, 2).error(), kExpired);
}

TEST_F(InputLeaseTest, InputIsInjectedOnlyForAnActiveLeaseOfThisEpoch) {
  auto button = [](uint64_t seq) { return ev(seq, PointerButton{MouseButton::Left, true}); };
  EXPECT_FALSE(*inject_leased_input(a_, 1, button(1), injector_));  // no lease
  ASSERT_TRUE(acquire_input_lease(a_, 1));
  EXPECT_FALSE(*inject_leased_input(a_, 1, button(1), injector_));  // pending
  ASSERT_TRUE(activate_input_lease(a_, 1));
  EXPECT_FALSE(*inject_leased_input(a_, 2, button(1), injector_));  // other epoch
  EXPECT_FALSE(*inject_leased_input(b_, 1, button(1), injector_));  // other session
  EXPECT_TRUE(injector_.calls().empty());
  EXPECT_TRUE(*inject_leased_input(a_, 1, button(1), injector_));
  EXPECT_EQ(injector_.payloads(), (std::vector<input::InputPayload>{PointerButton{MouseButton::Left, true}}));
}

TEST_F(InputLeaseTest, RepeatedSequenceIsAnInjectionError) {
  activate(a_, 1);
  ASSERT_TRUE(*inject_leased_input(a_, 1, ev(5, Wheel{0, 120}), injector_));
  auto r = inject_leased_input(a_, 1, ev(5, Wheel{0, 120}), injector_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "ERR_TRANSPORT_INJECTION: input sequence 5 is not newer than 5");
}

TEST_F(InputLeaseTest, KeyboardNeedsAKnownControllerPlatform) {
  struct Case {
    input::InputPayload payload;
    bool needs_keyboard;
  };
  const Case cases[] = {
      {Key{kA, true}, true},
      {StateSync{{kA}, {}, std::nullopt}, true},
      {StateSync{{}, {}, input::LockState{true, false, false}}, true},
      {StateSync{{}, {MouseButton::Right}, std::nullopt}, false},
      {PointerButton{MouseButton::Middle, true}, false},
      {Wheel{120, 0}, false},
  };
  for (uint8_t platform : {input::kPlatformLinux, input::kPlatformOther, input::kPlatformUnset}) {
    InputLeaseState lease(clock_, registry_);
    if (platform != input::kPlatformUnset) {
      ASSERT_TRUE(lease.offer_controller_platform(platform));
    }
    activate(lease, 1);
    uint64_t seq = 0;
    for (const auto& c : cases) {
      auto r = inject_leased_input(lease, 1, ev(++seq, c.payload), injector_);
      if (c.needs_keyboard) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "ERR_TRANSPORT_CONTROL_FRAME: ERR_TRANSPORT_KEYBOARD_PLATFORM_UNKNOWN");
      } else {
        EXPECT_TRUE(r && *r);
      }
    }
    ASSERT_TRUE(drop_input_lease(lease, injector_));
  }
}

TEST_F(InputLeaseTest, InjectionRunsUnderTheControllerPlatformAndRestoresTheThreadValue) {
  InputLeaseState mac(clock_, registry_);
  ASSERT_TRUE(mac.offer_controller_platform(input::kPlatformMacos));
  EXPECT_TRUE(mac.offer_controller_platform(input::kPlatformMacos));
  EXPECT_FALSE(mac.offer_controller_platform(input::kPlatformWindows));
  activate(mac, 1);
  input::PeerPlatformScope outer(input::kPlatformOther);
  ASSERT_TRUE(*inject_leased_input(mac, 1, ev(1, Key{kA, true}), injector_));
  EXPECT_EQ(input::injection_peer_platform(), input::kPlatformOther);
  ASSERT_TRUE(drop_input_lease(mac, injector_));
  EXPECT_EQ(input::injection_peer_platform(), input::kPlatformOther);
  auto calls = injector_.calls();
  ASSERT_EQ(calls.size(), 2u);  // the press, then its release
  for (const auto& c : calls) EXPECT_EQ(c.platform, input::kPlatformMacos);
}

TEST_F(InputLeaseTest, DropReleasesEverythingHeldAndFreesTheRegistry) {
  InputLeaseState idle(clock_, registry_);
  ASSERT_TRUE(drop_input_lease(idle, injector_));  // holds nothing
  activate(a_, 4);
  ASSERT_TRUE(drop_input_lease(b_, injector_));  // not the holder: nothing to do
  EXPECT_TRUE(registry_.snapshot().held);
  ASSERT_TRUE(*inject_leased_input(a_, 4, ev(1, Key{kShift, true}), injector_));
  ASSERT_TRUE(*inject_leased_input(a_, 4, ev(2, Key{kA, true}), injector_));
  ASSERT_TRUE(*inject_leased_input(a_, 4, ev(3, PointerButton{MouseButton::Left, true}), injector_));
  injector_.clear();
  ASSERT_TRUE(drop_input_lease(a_, injector_));
  EXPECT_EQ(injector_.payloads(), (std::vector<input::InputPayload>{Key{kA, false}, PointerButton{MouseButton::Left, false},
                                                                     Key{kShift, false}}));
  EXPECT_FALSE(registry_.snapshot().held);
  EXPECT_EQ(a_.snapshot().epoch, 0u);
  injector_.clear();
  ASSERT_TRUE(drop_input_lease(a_, injector_));
  EXPECT_TRUE(injector_.calls().empty());
}

TEST_F(InputLeaseTest, DropKeepsTheLeaseWhenTheReleaseFails) {
  activate(a_, 4);
  ASSERT_TRUE(*inject_leased_input(a_, 4, ev(1, Key{kA, true}), injector_));
  injector_.set_failing(true);
  auto r = drop_input_lease(a_, injector_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "ERR_TRANSPORT_INJECTION: operating system accepted 0 of 1 input events");
  EXPECT_TRUE(registry_.snapshot().held);
  EXPECT_EQ(a_.snapshot().epoch, 4u);
  EXPECT_EQ(acquire_input_lease(b_, 5).error(), kConflict);
  injector_.set_failing(false);
  injector_.clear();
  ASSERT_TRUE(drop_input_lease(a_, injector_));
  EXPECT_EQ(injector_.payloads(), (std::vector<input::InputPayload>{Key{kA, false}}));
  EXPECT_FALSE(registry_.snapshot().held);
}

TEST_F(InputLeaseTest, ClosedLeaseReleasesAndNeverComesBack) {
  for (bool release_fails : {false, true}) {
    SCOPED_TRACE(release_fails);
    InputLeaseState lease(clock_, registry_);
    lease.offer_controller_platform(input::kPlatformWindows);
    activate(lease, 4);
    ASSERT_TRUE(*inject_leased_input(lease, 4, ev(1, Key{kA, true}), injector_));
    injector_.clear();
    injector_.set_failing(release_fails);
    EXPECT_EQ(close_input_lease(lease, injector_).has_value(), !release_fails);
    injector_.set_failing(false);
    EXPECT_EQ(registry_.snapshot().held, release_fails);  // kept only for a later drop to retry
    // Nothing runs under the lease any more, whatever epoch the peer tries.
    EXPECT_FALSE(*inject_leased_input(lease, 4, ev(2, Key{kShift, true}), injector_));
    EXPECT_FALSE(activate_input_lease(lease, 4));
    EXPECT_FALSE(run_under_input_lease(lease, 4, false, [] {}));
    ASSERT_TRUE(drop_input_lease(lease, injector_));
    EXPECT_FALSE(acquire_input_lease(lease, 5));
    EXPECT_FALSE(registry_.snapshot().held);
    // Released once: by the close, or by the drop after the close's release failed.
    EXPECT_EQ(injector_.payloads(), (std::vector<input::InputPayload>{Key{kA, false}}));
    EXPECT_TRUE(acquire_input_lease(b_, 6)) << "another peer may take the lease";
    ASSERT_TRUE(drop_input_lease(b_, injector_));
    injector_.clear();
  }
}

TEST_F(InputLeaseTest, ReleaseLeasedInputThenReleaseLease) {
  activate(a_, 6);
  ASSERT_TRUE(*inject_leased_input(a_, 6, ev(1, PointerButton{MouseButton::Right, true}), injector_));
  EXPECT_EQ(release_leased_input(a_, 7, injector_).error(), kExpired);
  injector_.clear();
  ASSERT_TRUE(release_leased_input(a_, 6, injector_));
  EXPECT_EQ(injector_.payloads(), (std::vector<input::InputPayload>{PointerButton{MouseButton::Right, false}}));
  EXPECT_FALSE(*inject_leased_input(a_, 6, ev(2, PointerButton{MouseButton::Right, true}), injector_));
  EXPECT_EQ(release_input_lease(a_, 7).error(), kExpired);
  EXPECT_TRUE(registry_.snapshot().held);
  EXPECT_TRUE(*is_input_lease_holder(a_, 6));
  ASSERT_TRUE(release_input_lease(a_, 6));
  EXPECT_FALSE(*is_input_lease_holder(a_, 6));
  EXPECT_FALSE(registry_.snapshot().held);
}

TEST_F(InputLeaseTest, PoisonedLocksReadAsExpired) {
  activate(a_, 1);
  registry_.fields().poison_for_test();
  EXPECT_EQ(acquire_input_lease(b_, 2).error(), kExpired);
  EXPECT_EQ(is_input_lease_holder(a_, 1).error(), kExpired);
  EXPECT_EQ(inject_leased_input(a_, 1, ev(1, Wheel{1, 1}), injector_).error(), kExpired);
  EXPECT_EQ(drop_input_lease(a_, injector_).error(), kExpired);
  registry_.fields().clear_poison();
  a_.fields().poison_for_test();
  clock_->advance(std::chrono::seconds(5));
  EXPECT_FALSE(input_lease_expired(a_));
  EXPECT_EQ(renew_input_lease(a_, 1, 1).error(), kExpired);
  EXPECT_FALSE(run_under_input_lease(a_, 1, false, [] {}));
  a_.fields().clear_poison();
}

TEST_F(InputLeaseTest, RunUnderLeaseGate) {
  int runs = 0;
  auto op = [&] {
    ++runs;
    EXPECT_EQ(input::injection_peer_platform(), input::kPlatformWindows);
  };
  EXPECT_FALSE(run_under_input_lease(a_, 1, false, op));
  ASSERT_TRUE(acquire_input_lease(a_, 1));
  EXPECT_TRUE(run_under_input_lease(a_, 1, false, op));   // a placement runs before activation
  EXPECT_FALSE(run_under_input_lease(a_, 1, true, op));   // motion needs an active lease
  EXPECT_FALSE(run_under_input_lease(a_, 2, false, op));
  ASSERT_TRUE(activate_input_lease(a_, 1));
  EXPECT_TRUE(run_under_input_lease(a_, 1, true, op));
  clock_->advance(kInputLeaseDuration);
  EXPECT_FALSE(run_under_input_lease(a_, 1, true, op));
  EXPECT_EQ(runs, 2);
}

TEST_F(InputLeaseTest, GuardDropsTheLeaseAndLogsAFailure) {
  auto lease = std::make_shared<InputLeaseState>(clock_, registry_);
  lease->offer_controller_platform(input::kPlatformWindows);
  activate(*lease, 3);
  ASSERT_TRUE(*inject_leased_input(*lease, 3, ev(1, Key{kA, true}), injector_));
  injector_.set_failing(true);
  { InputLeaseGuard guard(lease, injector_); }
  EXPECT_NE(app_log().find("event=release_failed error=ERR_TRANSPORT_INJECTION: operating system accepted 0 of 1 input events"),
            std::string::npos);
  EXPECT_TRUE(registry_.snapshot().held);
  injector_.set_failing(false);
  { InputLeaseGuard guard(lease, injector_); }
  EXPECT_FALSE(registry_.snapshot().held);
}

}  // namespace
}  // namespace danvelo::control
