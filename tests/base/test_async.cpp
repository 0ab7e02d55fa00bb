// Async primitives: channels, notify, mutex, periodic timers, tasks, first-of and the pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "base/async_channel.h"
#include "base/async_pool.h"
#include "base/async_sync.h"
#include "base/async_task.h"
#include "base/async_timer.h"

namespace danvelo::base {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// True when `t` finishes within `d`.
template <class T>
Task<std::optional<T>> within(Task<T> t, std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto r = co_await (std::move(t) || timer.async_wait(use_task));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}

class AsyncTest : public ::testing::Test {
 protected:
  Runtime rt{3};
  template <class T>
  T run(Task<T> t) {
    return rt.block_on(std::move(t));
  }
};

TEST_F(AsyncTest, ChannelSendersWaitForRoomAndCloseDrains) {
  Channel<int> ch(2);
  EXPECT_EQ(ch.free_slots(), 2u);
  EXPECT_TRUE(ch.try_send(1));
  EXPECT_TRUE(ch.try_send(2));
  EXPECT_FALSE(ch.try_send(3));  // full
  EXPECT_EQ(ch.free_slots(), 0u);
  auto sender = spawn(rt.executor(), [](Channel<int>& c) -> Task<bool> { co_return co_await c.send(3); }(ch));
  run([]() -> Task<void> { co_await sleep_for(20ms); }());
  EXPECT_FALSE(sender.finished());  // waiting for a slot
  EXPECT_EQ(run(ch.receive()), std::optional<int>(1));
  auto sent = run(sender.join());
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(*sent);
  ch.close();
  EXPECT_FALSE(run(ch.send(9)));
  EXPECT_EQ(run(ch.receive()), std::optional<int>(2));
  EXPECT_EQ(run(ch.receive()), std::optional<int>(3));
  EXPECT_EQ(run(ch.receive()), std::nullopt);
}

TEST_F(AsyncTest, ChannelCloseWakesWaitingSendersAndReceivers) {
  Channel<int> full(1);
  ASSERT_TRUE(full.try_send(1));
  Channel<int> empty(1);
  auto s = spawn(rt.executor(), [](Channel<int>& c) -> Task<bool> { co_return co_await c.send(2); }(full));
  auto r = spawn(rt.executor(), [](Channel<int>& c) -> Task<std::optional<int>> { co_return co_await c.receive(); }(empty));
  run([]() -> Task<void> { co_await sleep_for(20ms); }());
  full.close();
  empty.close();
  EXPECT_EQ(run(s.join()).value(), false);
  EXPECT_EQ(run(r.join()).value(), std::nullopt);
}

TEST_F(AsyncTest, OneShotDeliversOrReportsADroppedSender) {
  {
    auto [tx, rx] = one_shot<std::string>();
    EXPECT_TRUE(tx.send("done"));
    auto got = run(rx.receive());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "done");
  }
  {
    auto [tx, rx] = one_shot<int>();
    auto waiting = spawn(rt.executor(), [](OneShotReceiver<int> r) -> Task<bool> {
      auto got = co_await r.receive();
      co_return !got && got.error() == OneShotError::SenderDropped;
    }(std::move(rx)));
    { auto gone = std::move(tx); }
    EXPECT_TRUE(run(waiting.join()).value());
  }
  {
    auto [tx, rx] = one_shot<int>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.receiver_gone());
    EXPECT_FALSE(tx.send(1));
  }
}

TEST_F(AsyncTest, NotifyOneStoresAPermitNotifyAllDoesNot) {
  Notify n;
  n.notify_one();
  EXPECT_EQ(run(within(n.wait(), 50ms)), std::optional<bool>(true));  // the stored permit
  EXPECT_EQ(run(within(n.wait(), 30ms)), std::nullopt);               // used up
  n.notify_all();
  EXPECT_EQ(run(within(n.wait(), 30ms)), std::nullopt);  // nothing stored

  // A waiter counts from subscribe(), before it suspends.
  auto w = n.subscribe();
  n.notify_all();
  EXPECT_EQ(run(within(w.wait(), 50ms)), std::optional<bool>(true));

  // notify_all wakes every waiter present; each subscribes here, so none can miss the call.
  std::atomic<int> woken{0};
  std::vector<TaskHandle<void>> hs;
  for (int i = 0; i < 3; ++i)
    hs.push_back(spawn(rt.executor(), [](Notify::Waiter nw, std::atomic<int>& c) -> Task<void> {
      if (co_await nw.wait()) ++c;
    }(n.subscribe(), woken)));
  run([]() -> Task<void> { co_await sleep_for(20ms); }());
  n.notify_all();
  for (auto& h : hs) (void)run(h.join());
  EXPECT_EQ(woken.load(), 3);
}

TEST_F(AsyncTest, AsyncMutexExcludesAcrossSuspension) {
  AsyncMutex m;
  int inside = 0, max_inside = 0, total = 0;
  std::vector<TaskHandle<void>> hs;
  for (int i = 0; i < 8; ++i)
    hs.push_back(spawn(rt.executor(), [](AsyncMutex& mu, int& in, int& most, int& sum) -> Task<void> {
      for (int k = 0; k < 5; ++k) {
        auto g = co_await mu.lock();
        ++in;
        most = std::max(most, in);
        co_await sleep_for(1ms);
        ++sum;
        --in;
      }
    }(m, inside, max_inside, total)));
  for (auto& h : hs) (void)run(h.join());
  EXPECT_EQ(max_inside, 1);
  EXPECT_EQ(total, 40);
  auto g = m.try_lock();
  EXPECT_TRUE(g);
  EXPECT_FALSE(m.try_lock());
}

TEST_F(AsyncTest, PeriodicTimerBurstsOrSkipsMissedTicks) {
  // The four ticks after a busy spell of four periods and a bit: when each was due, when it fired
  // and when the one after it is due, in milliseconds from the first tick's due time.
  struct Tick {
    int64_t due;
    double fired;
    int64_t next;
  };
  auto ticks = [this](MissedTicks rule) {
    return run([](MissedTicks r) -> Task<std::vector<Tick>> {
      PeriodicTimer t(co_await asio::this_coro::executor, 200ms, r);
      const auto origin = t.due();
      auto ms = [&](auto at) { return std::chrono::duration_cast<std::chrono::milliseconds>(at - origin).count(); };
      co_await t.tick();  // due at once
      std::this_thread::sleep_for(810ms);  // the owner is busy: four ticks are missed
      std::vector<Tick> out;
      for (int i = 0; i < 4; ++i) {
        const auto due = t.due();
        co_await t.tick();
        const auto fired = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - origin).count();
        out.push_back({ms(due), fired, ms(t.due())});
      }
      co_return out;
    }(rule));
  };
  auto never_early = [](const std::vector<Tick>& ts) {
    for (const auto& t : ts) {
      EXPECT_GE(t.fired, static_cast<double>(t.due));
      EXPECT_GE(t.fired, 810.0);
    }
  };
  // Burst: every missed tick fires, each one period after the one before.
  const auto burst = ticks(MissedTicks::Burst);
  never_early(burst);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(burst[i].due, 200 * (i + 1)) << i;
    EXPECT_EQ(burst[i].next, burst[i].due + 200) << i;
  }
  // Skip: the overdue tick fires once; each next tick is the first point of the grid after the
  // tick that fired, so none is due before the busy spell ended and none further out.
  const auto skip = ticks(MissedTicks::Skip);
  never_early(skip);
  EXPECT_GE(skip[0].next, 1000);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(skip[i].due % 200, 0) << i;
    EXPECT_EQ(skip[i].next % 200, 0) << i;
    EXPECT_GT(skip[i].next, skip[i].due) << i;
    EXPECT_LE(static_cast<double>(skip[i].next - 200), skip[i].fired) << i;
    if (i > 0) {
      EXPECT_EQ(skip[i].due, skip[i - 1].next) << i;
    }
  }
}

TEST_F(AsyncTest, SpawnedTasksReportValueCancellationAndException) {
  auto ok = spawn(rt.executor(), []() -> Task<int> { co_return 42; }());
  EXPECT_EQ(run(ok.join()).value(), 42);

  auto slow = spawn(rt.executor(), []() -> Task<int> {
    asio::steady_timer t(co_await asio::this_coro::executor, 10s);
    co_await t.async_wait(use_task);
    co_return 1;
  }());
  slow.cancel();
  auto c = run(slow.join());
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind, TaskFailure::Kind::Cancelled);

  auto bad = spawn(rt.executor(), []() -> Task<int> {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
  }());
  auto b = run(bad.join());
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().kind, TaskFailure::Kind::Panicked);
  EXPECT_EQ(b.error().text, "boom");
}

Task<int> after(std::chrono::milliseconds d, int v, std::atomic<int>* finished) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_task);
  ++*finished;
  co_return v;
}

TEST_F(AsyncTest, FirstOfGivesTheWinnerAndCancelsTheRest) {
  std::atomic<int> finished{0};
  auto [index, outcome] = run([](std::atomic<int>* f) -> Task<std::pair<size_t, TaskOutcome<int>>> {
    std::vector<Task<int>> ts;
    ts.push_back(after(500ms, 0, f));
    ts.push_back(after(5ms, 1, f));
    ts.push_back(after(500ms, 2, f));
    co_return co_await first_of(std::move(ts));
  }(&finished));
  EXPECT_EQ(index, 1u);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, 1);
  EXPECT_EQ(finished.load(), 1);  // the others were stopped, not run out

  // With all ready at once, no task is always first.
  std::set<size_t> winners;
  for (int i = 0; i < 60 && winners.size() < 3; ++i) {
    auto r = run([]() -> Task<std::pair<size_t, TaskOutcome<int>>> {
      std::vector<Task<int>> ts;
      for (int k = 0; k < 3; ++k) ts.push_back([](int v) -> Task<int> { co_return v; }(k));
      co_return co_await first_of(std::move(ts));
    }());
    winners.insert(r.first);
  }
  EXPECT_EQ(winners.size(), 3u);
}

TEST_F(AsyncTest, RunOnAnotherStrandTakesTheCallersCancellationThere) {
  auto other = Executor(asio::make_strand(rt.executor()));
  auto waits = [](Executor ex, std::chrono::microseconds d) -> Task<int> {
    co_return co_await run_on(ex, [](std::chrono::microseconds dd) -> Task<int> {
      asio::steady_timer t(co_await asio::this_coro::executor, dd);
      auto [ec] = co_await t.async_wait(as_tuple_task);
      co_return ec ? -1 : 1;
    }(d));
  };
  // A long wait ends as soon as the caller is cancelled (its timer would have given 1).
  auto long_wait = spawn(rt.executor(), waits(other, 10s));
  run([]() -> Task<void> { co_await sleep_for(5ms); }());
  long_wait.cancel();
  auto r = run(long_wait.join());
  EXPECT_TRUE(!r.has_value() || *r == -1);

  // Cancels that land just as the callee's own operation completes (a use-after-free under the
  // address sanitizer when the cancel is delivered from the caller's thread).
  std::minstd_rand rng(7);
  int ended = 0;
  for (int i = 0; i < 2000; ++i) {
    auto h = spawn(rt.executor(), waits(other, std::chrono::microseconds(rng() % 50)));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60));
    h.cancel();
    auto out = run(h.join());
    ended += !out.has_value() || *out == -1 || *out == 1;
  }
  EXPECT_EQ(ended, 2000);
}

TEST_F(AsyncTest, BlockingPoolRunsOffTheRuntime) {
  BlockingPool pool(2);
  auto caller = std::this_thread::get_id();
  auto got = run([](BlockingPool& p) -> Task<std::thread::id> {
    co_return co_await p.run([] { return std::this_thread::get_id(); });
  }(pool));
  EXPECT_NE(got, caller);
  bool threw = run([](BlockingPool& p) -> Task<bool> {
    try {
      co_await p.run([]() -> int { throw std::runtime_error("bad job"); });
    } catch (const std::runtime_error& e) {
      co_return std::string(e.what()) == "bad job";
    }
    co_return false;
  }(pool));
  EXPECT_TRUE(threw);
}


// Runtimes that end while a thread outside them is still finishing its part of a wake. Each case
// holds that thread at the point where it would touch the ended runtime, until the runtime is gone
// (or, when the runtime rightly waits for it, for a while), so the order is certain.
struct Hold {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  // True when released within `limit`.
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [this] { return released; });
  }
  void release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
};
Hold* g_hold = nullptr;
thread_local bool t_held_here = false;

TEST(RuntimeTeardown, AWakeFromAnotherThreadThatOutlivesTheRuntimeDestroysNothingOfIt) {
  set_notify_wake_hook_for_test([] {
    if (t_held_here && g_hold) (void)g_hold->wait(10s);
  });
  for (int i = 0; i < 3; ++i) {
    Notify n;
    Hold hold;
    std::optional<Runtime> rt(std::in_place, 1);
    std::promise<void> done;
    asio::co_spawn(rt->executor(), [](Notify& nn) -> Task<bool> { co_return co_await nn.wait(); }(n),
                   [&done](std::exception_ptr, bool) { done.set_value(); });
    // The one runtime thread runs the waiter up to its suspension before this.
    std::promise<void> suspended;
    asio::post(rt->executor(), [&suspended] { suspended.set_value(); });
    suspended.get_future().wait();
    g_hold = &hold;
    // Wakes the waiter, then is held with the last reference to the waiter's slot.
    std::thread notifier([&n] {
      t_held_here = true;
      n.notify_one();
    });
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    rt.reset();
    hold.release();
    notifier.join();
    g_hold = nullptr;
  }
  set_notify_wake_hook_for_test(nullptr);
}

TEST(RuntimeTeardown, ARuntimeEndsOnlyAfterThePoolJobsItsTasksStarted) {
  BlockingPool pool(1);  // outlives the runtimes, as the process-wide pools do
  for (int i = 0; i < 3; ++i) {
    Hold gone;
    std::atomic<bool> runtime_gone_at_job_end{false};
    std::optional<Runtime> rt(std::in_place, 2);
    // Owned by the job's function, so dropped on the pool thread after the result is sent; it holds
    // a timer of the runtime, as a job's captures may.
    struct Tail {
      std::unique_ptr<asio::steady_timer> timer;
      Hold* gone;
      std::atomic<bool>* seen;
      ~Tail() {
        seen->store(gone->wait(500ms));
        timer.reset();
      }
    };
    std::unique_ptr<Tail> tail(new Tail{std::make_unique<asio::steady_timer>(rt->executor()), &gone, &runtime_gone_at_job_end});
    std::promise<int> result;
    asio::co_spawn(
        rt->executor(),
        [](BlockingPool& p, std::unique_ptr<Tail> t) -> Task<int> {
          // Named locals only: GCC 12 mishandles temporaries inside co_await expressions.
          auto job = [t = std::move(t)] { return 7; };
          auto task = p.run(std::move(job));
          co_return co_await std::move(task);
        }(pool, std::move(tail)),
        [&result](std::exception_ptr, int v) { result.set_value(v); });
    auto got = result.get_future();
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(got.get(), 7);
    rt.reset();
    gone.release();
    EXPECT_FALSE(runtime_gone_at_job_end.load()) << "run " << i;
  }
}

}  // namespace
}  // namespace danvelo::base
