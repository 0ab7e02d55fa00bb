#include "control/control_clock.h"

#include <gtest/gtest.h>

#include "base/async_task.h"

namespace danvelo::control {
namespace {

using namespace std::chrono_literals;

TEST(ManualControlClockTest, SleepersWakeWhenTheirDeadlineIsReached) {
  asio::io_context io;
  ManualControlClock clock;
  auto t0 = clock.now();
  auto a = base::spawn(io.get_executor(), clock.sleep_until(t0 + 100ms));
  auto b = base::spawn(io.get_executor(), clock.sleep_for(250ms));
  auto past = base::spawn(io.get_executor(), clock.sleep_until(t0 - 1ms));
  io.poll();
  EXPECT_TRUE(past.finished());
  EXPECT_EQ(clock.sleepers(), 2u);
  EXPECT_EQ(clock.sleepers_until(t0 + 250ms), 1u);
  EXPECT_EQ(clock.sleepers_until(t0 + 200ms), 0u);
  clock.advance(99ms);
  io.poll();
  EXPECT_FALSE(a.finished());
  clock.advance(1ms);
  io.poll();
  EXPECT_TRUE(a.finished());
  EXPECT_FALSE(b.finished());
  b.cancel();
  io.poll();
  ASSERT_TRUE(b.finished());
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_EQ(clock.sleepers_until(t0 + 250ms), 0u);
}

}  // namespace
}  // namespace danvelo::control
