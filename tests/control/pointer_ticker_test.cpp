// The sender's grid thread: ticks on a 2 ms grid fixed at creation, skips missed points instead
// of bursting, restarts from now, ends a cancelled wait and stops its thread when destroyed.
// Only lower bounds on time are checked, so a loaded machine cannot fail it.
#include <gtest/gtest.h>

#include <thread>

#include "base/async_pool.h"
#include "control/pointer_ticker.h"

namespace danvelo::control {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(PointerGridThread, KeepsTheGridSkipsMissedPointsAndRestarts) {
  base::Runtime rt(2);
  rt.block_on([]() -> base::Task<void> {
    // The grid is fixed somewhere between these two instants.
    const auto created = Clock::now();
    auto ticker = make_thread_pointer_ticker(co_await asio::this_coro::executor);
    const auto made = Clock::now();
    EXPECT_TRUE(co_await ticker->tick());  // at once
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(co_await ticker->tick());
    EXPECT_GE(Clock::now() - created, 6ms);

    // A stall past two grid points: one tick at once, the next on the grid, not a burst.
    std::this_thread::sleep_until(made + 11ms);
    EXPECT_TRUE(co_await ticker->tick());
    EXPECT_TRUE(co_await ticker->tick());
    EXPECT_GE(Clock::now() - created, 12ms);

    const auto restarted = Clock::now();
    ticker->restart();
    EXPECT_TRUE(co_await ticker->tick());
    EXPECT_GE(Clock::now() - restarted, 2ms);
  }());
}

TEST(PointerGridThread, CancelledWaitAndIdleShutdown) {
  base::Runtime rt(2);
  auto ticker = make_thread_pointer_ticker(rt.executor());
  asio::cancellation_signal cancel;
  auto result = std::make_shared<std::promise<bool>>();
  auto got = result->get_future();
  asio::co_spawn(rt.executor(), [](PointerTicker& t) -> base::Task<bool> {
    (void)co_await t.tick();
    co_await base::sleep_for(5ms);  // the next point passes, unawaited
    co_return co_await t.tick();     // its late tick comes at once
  }(*ticker), [result](std::exception_ptr, bool ok) { result->set_value(ok); });
  EXPECT_TRUE(got.get());

  // The wait and its cancel run on one strand, as a signal and the operation it cancels must; the
  // signal stays until the posted cancel has run, whichever of the two ended the wait.
  auto second = std::make_shared<std::promise<bool>>();
  auto waited = second->get_future();
  auto strand = asio::make_strand(rt.executor());
  ticker->restart();
  asio::co_spawn(strand, [](PointerTicker& t) -> base::Task<bool> { co_return co_await t.tick(); }(*ticker),
                 asio::bind_cancellation_slot(cancel.slot(), [second](std::exception_ptr, bool ok) { second->set_value(ok); }));
  std::promise<void> emitted;
  asio::post(strand, [&cancel, &emitted] {
    cancel.emit(asio::cancellation_type::terminal);
    emitted.set_value();
  });
  // Either the cancel or the tick ends the wait; neither hangs.
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(emitted.get_future().wait_for(5s), std::future_status::ready);

  // Destroying an idle ticker stops its thread (an idle thread waits for no grid point).
  std::this_thread::sleep_for(10ms);
  ticker.reset();
}

}  // namespace
}  // namespace danvelo::control
