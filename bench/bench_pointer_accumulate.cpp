// accumulate_pointer_motion with two threads reporting into one route at once, ns per call and
// heap allocations counted, beside two threads doing one bare atomic add each on a shared cell
// (the floor of the route's one-word layout) and three such adds on one line (a layout with one
// cell per sum), in the same run. Target: under 50 ns per call, zero allocations.
// Usage: bench_pointer_accumulate [--calls N]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "control/pointer_route.h"

namespace {

// Allocations made by the calling thread.
thread_local uint64_t t_allocations = 0;

}  // namespace

void* operator new(std::size_t n) {
  ++t_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace danvelo;
using Clock = std::chrono::steady_clock;

// Mean ns per call of `body` run by two threads at once; adds the allocations made inside the
// timed loops to `allocations`.
template <class F>
double two_threads_ns_per_call(uint64_t calls, F body, uint64_t* allocations = nullptr) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<double> ns(2);
  std::atomic<uint64_t> counted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      while (!go.load()) {
      }
      uint64_t before = t_allocations;
      auto t0 = Clock::now();
      for (uint64_t i = 0; i < calls; ++i) body(t, i);
      auto t1 = Clock::now();
      counted += t_allocations - before;
      ns[static_cast<size_t>(t)] = std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(calls);
    });
  }
  while (ready.load() < 2) {
  }
  go = true;
  for (auto& th : threads) th.join();
  if (allocations) *allocations = counted.load();
  return (ns[0] + ns[1]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t calls = 20'000'000;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--calls") calls = std::stoull(argv[i + 1]);

  control::PointerRoute route(std::make_shared<control::PointerRouteParts>());
  route.set_epoch(7);
  std::atomic<uint64_t> failures{0};
  // Keep the sum bounded as a sender would, from a third thread draining every 2 ms.
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    while (!stop.load()) {
      (void)route.parts().accumulator.drain();
      (void)route.parts().wake.take();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  uint64_t allocations = 0;
  double accumulate = two_threads_ns_per_call(
      calls,
      [&](int t, uint64_t i) {
        int32_t d = static_cast<int32_t>(i % 17) - 8;
        if (!control::accumulate_pointer_motion(route, 7, t ? d : -d, d | 1)) ++failures;
      },
      &allocations);
  stop = true;
  drain.join();

  alignas(64) std::atomic<int64_t> cell{0};
  double bare = two_threads_ns_per_call(calls, [&](int, uint64_t i) { cell.fetch_add(static_cast<int64_t>(i & 7), std::memory_order_relaxed); });
  // One cell per sum: three adds (dx, dy, count) on one shared line.
  struct alignas(64) Line {
    std::atomic<int64_t> a{0}, b{0};
    std::atomic<uint64_t> c{0};
  } line;
  double three = two_threads_ns_per_call(calls, [&](int, uint64_t i) {
    line.a.fetch_add(static_cast<int64_t>(i & 7), std::memory_order_relaxed);
    line.b.fetch_add(static_cast<int64_t>(i & 3), std::memory_order_relaxed);
    line.c.fetch_add(1, std::memory_order_relaxed);
  });

  std::printf("== accumulate_pointer_motion, two threads contending, %llu calls each\n", static_cast<unsigned long long>(calls));
  std::printf("accumulate_pointer_motion   %7.1f ns/call   allocations %llu   failures %llu\n", accumulate,
              static_cast<unsigned long long>(allocations), static_cast<unsigned long long>(failures.load()));
  std::printf("bare shared fetch_add       %7.1f ns/call\n", bare);
  std::printf("three adds on one line      %7.1f ns/call\n", three);
  std::printf("ratio accumulate/bare %.2fx  accumulate/three adds %.2fx   target < 50 ns and 0 allocations: %s\n", accumulate / bare, accumulate / three,
              accumulate < 50 && allocations == 0 && failures == 0 ? "met" : "missed");
  return 0;
}
