#include "base/poisonable_mutex.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace danvelo::base {
namespace {

TEST(PoisonableMutex, UnwindingHolderPoisons) {
  PoisonableMutex<int> m(1);
  EXPECT_TRUE(m.lock().has_value());
  try {
    auto g = m.lock();
    **g = 2;
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  auto again = m.lock();
  ASSERT_FALSE(again);
  auto inner = std::move(again.error()).into_inner();
  EXPECT_EQ(*inner, 2);  // the data is still reachable
}

TEST(PoisonableMutex, GuardCreatedDuringUnwindDoesNotPoisonOnNormalExit) {
  PoisonableMutex<int> m(0);
  struct LocksInDestructor {
    PoisonableMutex<int>* m;
    ~LocksInDestructor() {
      auto g = m->lock();
      **g += 1;
    }
  };
  try {
    LocksInDestructor l{&m};
    throw 1;
  } catch (int) {
  }
  EXPECT_FALSE(m.is_poisoned());
}

TEST(PoisonableMutex, TestHookPoisons) {
  PoisonableMutex<int> m;
  m.poison_for_test();
  EXPECT_FALSE(m.lock().has_value());
  m.clear_poison();
  EXPECT_TRUE(m.lock().has_value());
}

}  // namespace
}  // namespace danvelo::base
