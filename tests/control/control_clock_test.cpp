#include "control/control_clock.h"

#include <gtest/gtest.h>

#include "base/async_task.h"
#include "support/run_until.h"

namespace danvelo::control {
namespace {

using namespace std::chrono_literals;
using ::danvelo::testing::run_until;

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

// The system clock's sleeps, which share one timerfd per event loop: a past deadline and near
// ones end true, in deadline order, on a strand too and on a second loop; a sleep that loses a
// race or is cancelled ends at once, false, long before its deadline (an hour away), and the
// sleeps behind it still end at theirs; once every sleep is over, the loop has no work left.
TEST(SystemControlClockTest, SleepsEndAtTheirDeadlineOrAtOnceWhenCancelled) {
  asio::io_context io;
  auto clock = system_control_clock();
  auto keep = [](base::Task<bool> sleep, std::optional<bool>* out) -> base::Task<int> {
    *out = co_await std::move(sleep);
    co_return 0;
  };
  std::optional<bool> past, near, later, on_strand, cancelled;
  std::optional<size_t> winner;
  std::vector<int> order;
  auto noted = [&order](base::Task<bool> sleep, std::optional<bool>* out, int n) -> base::Task<int> {
    *out = co_await std::move(sleep);
    order.push_back(n);
    co_return 0;
  };
  base::spawn(io.get_executor(), keep(clock->sleep_until(clock->now() - 1s), &past));
  base::spawn(io.get_executor(), noted(clock->sleep_for(40ms), &later, 2));
  base::spawn(io.get_executor(), noted(clock->sleep_for(20ms), &near, 1));
  base::spawn(asio::make_strand(io.get_executor()), keep(clock->sleep_for(30ms), &on_strand));
  auto long_sleep = base::spawn(io.get_executor(), keep(clock->sleep_for(1h), &cancelled));
  base::spawn(io.get_executor(), [](std::shared_ptr<ControlClock> c, std::optional<size_t>* out) -> base::Task<int> {
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await (c->sleep_for(1h) || c->sleep_for(1ms));
    *out = r.index();
    co_return 0;
  }(clock, &winner));
  ASSERT_TRUE(run_until(io, [&] { return past && near && later && on_strand && winner; }));
  EXPECT_EQ(past, true);
  EXPECT_EQ(near, true);
  EXPECT_EQ(later, true);
  EXPECT_EQ(on_strand, true);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(winner, 1u);
  EXPECT_FALSE(cancelled);
  long_sleep.cancel();
  ASSERT_TRUE(run_until(io, [&] { return long_sleep.finished(); }));
  EXPECT_NE(cancelled, std::optional<bool>(true));

  // A second loop has sleeps of its own: one cancelled, one ending at its deadline.
  asio::io_context other;
  std::optional<bool> first, second;
  auto a = base::spawn(other.get_executor(), keep(clock->sleep_for(1h), &first));
  base::spawn(other.get_executor(), keep(clock->sleep_for(10ms), &second));
  other.poll();
  a.cancel();
  run_until(other, [&] { return second && a.finished(); });
  EXPECT_EQ(second, true);
  EXPECT_TRUE(a.finished());

  // With every sleep over, nothing is left to hold up either loop's end.
  for (auto* loop : {&io, &other}) {
    loop->restart();
    loop->run_for(1s);
    EXPECT_TRUE(loop->stopped());
  }
}

}  // namespace
}  // namespace danvelo::control
