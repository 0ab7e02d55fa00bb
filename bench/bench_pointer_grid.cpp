// The pointer sender's 2 ms grid over 10 s: lateness of each tick behind its grid point, p50,
// p99 and max, as a sender sees it through the runtime's steady timer (what the sender uses) and
// through the grid thread ticker, while the runtime also runs a busy neighbour task, beside a
// bare thread sleeping to absolute deadlines (clock_nanosleep) in the same run. Target: p99
// under 0.5 ms.
// Usage: bench_pointer_grid [--seconds S]
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/async_pool.h"
#include "control/pointer_sender.h"
#include "control/pointer_ticker.h"

namespace {

using namespace danvelo;
using namespace std::chrono;
using Clock = steady_clock;

struct Figures {
  double p50 = 0, p99 = 0, max = 0;
  size_t ticks = 0, skipped = 0;
};

Figures summarize(std::vector<double> late_ms, size_t skipped) {
  Figures f;
  f.ticks = late_ms.size();
  f.skipped = skipped;
  if (late_ms.empty()) return f;
  std::sort(late_ms.begin(), late_ms.end());
  auto at = [&](double p) { return late_ms[std::min(late_ms.size() - 1, static_cast<size_t>(p * static_cast<double>(late_ms.size() - 1) + 0.5))]; };
  f.p50 = at(0.5);
  f.p99 = at(0.99);
  f.max = late_ms.back();
  return f;
}

// Lateness of each tick against the grid the ticker keeps (missed points are skipped, not late).
struct GridFollower {
  Clock::time_point next;
  std::vector<double> late;
  size_t skipped = 0;
  void on_tick(Clock::time_point now) {
    late.push_back(duration<double, std::milli>(now - next).count());
    next += control::kPointerSendPeriod;
    while (next <= now) {
      next += control::kPointerSendPeriod;
      ++skipped;
    }
  }
};

// The grid as the sender waits for it, on a runtime that also runs a busy neighbour.
template <class MakeTicker>
Figures runtime_grid(double seconds, MakeTicker make_ticker) {
  base::Runtime rt(2, "bench-rt");
  std::atomic<bool> stop{false};
  // A neighbour on the same runtime: short bursts of work, as other session tasks would do.
  asio::co_spawn(rt.executor(), [](std::atomic<bool>& done) -> base::Task<void> {
    while (!done) {
      auto until = Clock::now() + microseconds(200);
      while (Clock::now() < until) {
      }
      co_await base::sleep_for(microseconds(700));
    }
  }(stop), asio::detached);
  GridFollower g;
  rt.block_on([&]() -> base::Task<void> {
    auto start = Clock::now();  // the ticker's grid starts at its creation
    auto ticker = make_ticker(co_await asio::this_coro::executor);
    co_await ticker->tick();
    g.next = start + control::kPointerSendPeriod;
    while (g.next <= Clock::now()) g.next += control::kPointerSendPeriod;
    auto end = Clock::now() + duration_cast<Clock::duration>(duration<double>(seconds));
    while (Clock::now() < end) {
      if (!co_await ticker->tick()) break;
      g.on_tick(Clock::now());
    }
  }());
  stop = true;
  return summarize(std::move(g.late), g.skipped);
}

Figures thread_grid(double seconds) {
  GridFollower g;
  std::thread t([&] {
    auto start = Clock::now();
    g.next = start + control::kPointerSendPeriod;
    auto end = start + duration_cast<Clock::duration>(duration<double>(seconds));
    while (Clock::now() < end) {
      auto ns = duration_cast<nanoseconds>(g.next.time_since_epoch()).count();
      timespec due{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
      g.on_tick(Clock::now());
    }
  });
  t.join();
  return summarize(std::move(g.late), g.skipped);
}

void print(const char* name, const Figures& f) {
  std::printf("%-34s p50 %.3f ms  p99 %.3f ms  max %.3f ms  ticks %zu  skipped %zu\n", name, f.p50, f.p99, f.max, f.ticks, f.skipped);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--seconds") seconds = std::stod(argv[i + 1]);
  std::printf("== 2 ms pointer grid for %.0f s: lateness of each tick\n", seconds);
  auto steady = runtime_grid(seconds, [](const base::Executor& ex) { return control::make_steady_pointer_ticker(ex); });
  auto ticker = runtime_grid(seconds, [](const base::Executor& ex) { return control::make_thread_pointer_ticker(ex); });
  auto th = thread_grid(seconds);
  print("runtime steady timer (sender)", steady);
  print("grid thread ticker", ticker);
  print("bare thread, absolute sleep", th);
  std::printf("ratio steady/bare thread p99 %.2fx  ticker/bare thread p99 %.2fx   target p99 < 0.5 ms: %s\n",
              th.p99 > 0 ? steady.p99 / th.p99 : 0.0, th.p99 > 0 ? ticker.p99 / th.p99 : 0.0, steady.p99 < 0.5 ? "met" : "missed");
  return 0;
}
