#include "control/lock_rank.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "control/input_lease.h"
#include "fake_injector.h"

namespace danvelo::control {
namespace {

class LockRankTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = set_lock_rank_violation_handler([this](LockRank held, LockRank wanted) { seen_.emplace_back(held, wanted); });
  }
  void TearDown() override { set_lock_rank_violation_handler(std::move(previous_)); }
  std::vector<std::pair<LockRank, LockRank>> seen_;
  LockRankViolationHandler previous_;
};

TEST_F(LockRankTest, RisingOrderPassesAndAnyOtherOrderIsReported) {
  struct Case {
    std::vector<LockRank> order;
    std::vector<std::pair<LockRank, LockRank>> want;
  };
  using R = LockRank;
  const Case cases[] = {
      {{R::HandoffLock, R::SenderStream, R::ControllerShort}, {}},
      {{R::LeaseRegistry, R::LeaseState}, {}},
      {{R::HandoffLock, R::ControllerShort}, {}},
      {{R::LeaseState, R::LeaseRegistry}, {{R::LeaseState, R::LeaseRegistry}}},
      {{R::SenderStream, R::HandoffLock}, {{R::SenderStream, R::HandoffLock}}},
      {{R::ControllerShort, R::ControllerShort}, {{R::ControllerShort, R::ControllerShort}}},
  };
  for (const auto& c : cases) {
    seen_.clear();
    LockRankSet set;
    for (auto r : c.order) set.enter(r);
    EXPECT_EQ(seen_, c.want);
  }
}

TEST_F(LockRankTest, LeavingARankAllowsItAgain) {
  LockRankSet set;
  set.enter(LockRank::SenderStream);
  set.leave(LockRank::SenderStream);
  set.enter(LockRank::HandoffLock);
  EXPECT_TRUE(seen_.empty());
}

TEST_F(LockRankTest, AsyncLockTakenWhileThreadHoldsSyncLockIsReported) {
  if (!kLockRankChecks) GTEST_SKIP() << "lock ranks are checked in debug builds";
  RankedHold hold(LockRank::ControllerShort);
  AsyncLockChain chain;
  chain.enter(LockRank::SenderStream);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0], std::pair(LockRank::ControllerShort, LockRank::SenderStream));
}

TEST_F(LockRankTest, LeaseOperationUnderTheLeaseRankIsReported) {
  if (!kLockRankChecks) GTEST_SKIP() << "lock ranks are checked in debug builds";
  InputLeaseRegistry registry;
  InputLeaseState lease(std::make_shared<ManualControlClock>(), registry);
  {
    RankedHold wrong(LockRank::LeaseState);  // as if the lease lock were held
    ASSERT_TRUE(acquire_input_lease(lease, 1));
  }
  ASSERT_FALSE(seen_.empty());
  EXPECT_EQ(seen_[0], std::pair(LockRank::LeaseState, LockRank::LeaseRegistry));
  seen_.clear();
  testing::RecordingInjector injector;
  ASSERT_TRUE(drop_input_lease(lease, injector));
  EXPECT_TRUE(seen_.empty());
  EXPECT_TRUE(thread_lock_ranks().empty());
}

}  // namespace
}  // namespace danvelo::control
