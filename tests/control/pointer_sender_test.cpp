// The pointer route and sender on a manual timer and clock: the accumulate table, sequence and
// epoch, when datagrams go, clamping, ack sampling, stats lines and the stop.
#include <gtest/gtest.h>

#include <thread>

#include "base/async_pool.h"
#include "control/pointer_sender.h"
#include "control/pointer_fakes.h"

namespace danvelo::control {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

constexpr const char* kLeaseExpired = "ERR_TRANSPORT_POINTER_LEASE_EXPIRED";
constexpr const char* kReportRange = "单次鼠标位移超出允许范围";

TEST(AccumulatePointerMotion, Table) {
  PointerRoute route(std::make_shared<PointerRouteParts>());
  route.set_epoch(5);
  struct Case {
    uint64_t epoch;
    int32_t dx, dy;
    const char* error;
  };
  const std::vector<Case> cases = {
      {5, 32767, -32767, nullptr}, {5, 32768, 0, kReportRange}, {5, 0, -32768, kReportRange},
      {5, INT32_MIN, 0, kReportRange}, {0, 1, 1, kLeaseExpired}, {6, 1, 1, kLeaseExpired}, {5, 0, 0, nullptr},
  };
  auto& a = route.parts().accumulator;
  auto state = [&a] { return std::tuple(a.peek(), a.captured.load(), a.captured_delta_abs_max.load()); };
  for (const auto& c : cases) {
    auto before = state();
    auto r = accumulate_pointer_motion(route, c.epoch, c.dx, c.dy);
    if (c.error) {
      ASSERT_FALSE(r) << c.dx << "," << c.dy;
      EXPECT_EQ(datagram_error_text(r.error()), std::string("ERR_TRANSPORT_DATAGRAM_INVALID: ") + c.error);
    } else {
      EXPECT_TRUE(r) << c.dx << "," << c.dy;
    }
    if (c.error || (c.dx == 0 && c.dy == 0)) {
      EXPECT_EQ(before, state());
    }
  }
  EXPECT_EQ(a.peek(), (PointerMotionAccumulator::Motion{32767, -32767, 1}));
  EXPECT_EQ(a.captured_delta_abs_max.load(), 32767u);
  // (0, 0) wakes nobody; a report does.
  (void)route.parts().wake.take();
  ASSERT_TRUE(accumulate_pointer_motion(route, 5, 0, 0));
  EXPECT_FALSE(route.parts().wake.pending());
  ASSERT_TRUE(accumulate_pointer_motion(route, 5, -3, 1));
  EXPECT_TRUE(route.parts().wake.pending());
  EXPECT_EQ(a.captured_delta_abs_max.load(), 32767u);
  // Epoch 0 is refused even when the route's epoch is 0.
  route.set_epoch(0);
  EXPECT_FALSE(accumulate_pointer_motion(route, 0, 1, 0));
  EXPECT_EQ(accumulate_pointer_motion(PointerRoute{}, 5, 1, 0).error().text, kLeaseExpired);
}

// The sums share one word: carries between its fields, sums past a field's range (moved into
// the spill sums) and adders racing a drain all come out exact.
TEST(PointerMotionAccumulator, SumsExactly) {
  using Motion = PointerMotionAccumulator::Motion;
  struct Case {
    int32_t dx, dy;
    int count;
  };
  const std::vector<std::vector<Case>> runs = {
      {{-1, 0, 1}},
      {{0, -1, 1}},
      {{-32767, -32767, 3}, {1, 32767, 1}},
      {{32767, -32767, 9}},
      {{-32767, 32767, 1000}},                 // past 2^23: spilled
      {{1, -1, 40000}},                        // a count past 2^15: spilled
      {{32767, 32767, 300}, {-32767, -32767, 300}, {-5, 3, 1}},
  };
  for (const auto& run : runs) {
    PointerMotionAccumulator a;
    Motion want;
    for (const auto& c : run) {
      for (int i = 0; i < c.count; ++i) a.add(c.dx, c.dy);
      want.dx += int64_t{c.dx} * c.count;
      want.dy += int64_t{c.dy} * c.count;
      want.reports += static_cast<uint64_t>(c.count);
    }
    EXPECT_EQ(a.peek(), want) << want.dx << "," << want.dy;
    EXPECT_EQ(a.drain(), want);
    EXPECT_EQ(a.captured.load(), want.reports);
    EXPECT_EQ(a.peek(), Motion{});
  }

  PointerMotionAccumulator a;
  std::atomic<bool> done{false};
  Motion drained;
  std::thread drainer([&] {
    while (!done) {
      auto m = a.drain();
      drained.dx += m.dx;
      drained.dy += m.dy;
      drained.reports += m.reports;
    }
  });
  constexpr int kPerThread = 200'000;
  auto adder = [&a](int32_t sign) {
    for (int i = 0; i < kPerThread; ++i) a.add(sign * (i % 32768), -sign * ((i * 7) % 32768));
  };
  std::thread t1(adder, 1), t2(adder, -1), t3(adder, 1);
  t1.join();
  t2.join();
  t3.join();
  done = true;
  drainer.join();
  auto rest = a.drain();
  int64_t dx = 0, dy = 0;
  for (int i = 0; i < kPerThread; ++i) {
    dx += i % 32768;
    dy -= (i * 7) % 32768;
  }
  EXPECT_EQ(drained.dx + rest.dx, dx);
  EXPECT_EQ(drained.dy + rest.dy, dy);
  EXPECT_EQ(drained.reports + rest.reports, 3u * kPerThread);
  EXPECT_EQ(a.captured.load(), 3u * kPerThread);
}

struct Sent {
  uint64_t seq, ts;
  int32_t dx, dy;
  uint64_t epoch;
};

class PointerSenderTest : public ::testing::Test {
 protected:
  void start(bool ack) {
    PointerSenderOptions o;
    o.clock = &clock;
    o.make_timer = [s = timer](const base::Executor&) { return std::make_unique<testing::ManualSendTimer>(s); };
    o.log_writer = [this](std::string m) {
      std::lock_guard lk(mu);
      lines.push_back(std::move(m));
    };
    route = start_pointer_sender(rt.executor(), conn, metrics, ack, std::move(o));
    ASSERT_TRUE(eventually([&] { return timer->waits == 1 && timer->waiting; }));
    EXPECT_EQ(timer->deadline_ns.load(), INT64_MAX);  // nothing to do: no deadline
  }
  // The sender holds motion for the end of the 2 ms after its last datagram.
  bool holding() {
    return timer->waiting && timer->deadline_ns != INT64_MAX &&
           base::Instant(std::chrono::nanoseconds(timer->deadline_ns.load())) - clock.now() <= kPointerSendPeriod;
  }
  // Reports one motion and waits until the sender sleeps again.
  void report(uint64_t epoch, int32_t dx, int32_t dy) {
    uint64_t w = timer->waits;
    ASSERT_TRUE(accumulate_pointer_motion(route, epoch, dx, dy));
    ASSERT_TRUE(eventually([&] { return timer->waits > w && timer->waiting; }));
  }
  // Moves the clock; a wait that is due then ends, and the test waits until the sender sleeps again.
  void pass(std::chrono::nanoseconds d) {
    clock.advance(d);
    if (!timer->waiting || clock.now().time_since_epoch().count() < timer->deadline_ns) return;
    uint64_t w = timer->waits;
    ASSERT_TRUE(timer->pokes.try_send(true));
    ASSERT_TRUE(eventually([&] { return timer->waits > w && timer->waiting; }));
  }
  std::vector<Sent> sent() {
    std::vector<Sent> out;
    for (auto& b : conn->sent_copy()) {
      PointerSequenceState st;
      auto d = validate_pointer_datagram(st, b);
      EXPECT_TRUE(d && *d);
      out.push_back({(*d)->sequence, (*d)->timestamp_micros, (*d)->dx, (*d)->dy, (*d)->epoch});
    }
    return out;
  }
  std::vector<std::string> lines_copy() {
    std::lock_guard lk(mu);
    return lines;
  }
  void TearDown() override {
    route = {};
    if (timer->waits > 0) {
      clock.advance(1s);
      timer->pokes.try_send(true);
      EXPECT_TRUE(eventually([&] { return timer->destroyed.load(); }));
    }
  }

  base::ManualClock clock;
  base::Runtime rt{2};
  std::shared_ptr<testing::FakeConnection> conn = std::make_shared<testing::FakeConnection>();
  std::shared_ptr<transport::SessionMetrics> metrics = std::make_shared<transport::SessionMetrics>();
  std::shared_ptr<testing::ManualTimerState> timer = std::make_shared<testing::ManualTimerState>(clock);
  PointerRoute route;
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST_F(PointerSenderTest, SequenceEpochAndZeroEpochDiscard) {
  start(false);
  ASSERT_TRUE(accumulate_pointer_motion(route, 0, 1, 1).error().text == kLeaseExpired);
  route.set_epoch(3);
  report(3, 10, -2);
  // Motion held for the window's end, drained after the epoch went to 0: discarded without a
  // sequence number.
  pass(500us);
  report(3, 4, 4);
  ASSERT_TRUE(holding());
  route.set_epoch(0);
  pass(1750us);
  EXPECT_EQ(conn->sent_count(), 1u);
  route.set_epoch(3);
  pass(10ms);
  report(3, -1, 0);
  auto s = sent();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].seq, 1u);
  EXPECT_EQ(s[0].dx, 10);
  EXPECT_EQ(s[0].dy, -2);
  EXPECT_EQ(s[0].epoch, 3u);
  EXPECT_EQ(s[1].seq, 2u);
  EXPECT_EQ(s[1].dx, -1);
  EXPECT_EQ(s[1].ts - s[0].ts, 12250u);
  EXPECT_EQ(metrics->datagrams_sent.load(), 2u);
  // A failed send consumes its sequence number and counts nothing.
  conn->fail_sends = true;
  pass(2ms);
  report(3, 1, 0);
  conn->fail_sends = false;
  pass(2ms);
  report(3, 1, 0);
  s = sent();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[2].seq, 4u);
  EXPECT_EQ(metrics->datagrams_sent.load(), 3u);
}

// The rule: a datagram goes as soon as motion is there and 1.75 ms have passed since the last one;
// motion sooner is summed and goes with motion past them, or 2.25 ms after the last one. Steps at
// absolute microseconds.
TEST_F(PointerSenderTest, MotionAfterQuietGoesAtOnceMotionInsideWaitsForTheWindowEnd) {
  struct Step {
    int64_t at_us;
    int32_t dx;  // 0: only the clock moves
  };
  struct Datagram {
    int64_t at_us;
    int32_t dx;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<Datagram> want;
  };
  const std::vector<Case> cases = {
      {"first motion goes at once", {{0, 3}}, {{0, 3}}},
      {"inside the window: held to its end", {{0, 1}, {500, 2}, {2250, 0}}, {{0, 1}, {2250, 2}}},
      {"several inside: one sum", {{0, 1}, {100, 2}, {1200, 3}, {1749, 4}, {2250, 0}}, {{0, 1}, {2250, 9}}},
      {"exactly 2 ms after: at once", {{0, 1}, {2000, 5}}, {{0, 1}, {2000, 5}}},
      {"1.75 ms after (a fast device clock, a late wake-up): at once", {{0, 1}, {1750, 5}}, {{0, 1}, {1750, 5}}},
      {"just under 1.75 ms: held", {{0, 1}, {1749, 5}, {2250, 0}}, {{0, 1}, {2250, 5}}},
      {"500 Hz device 0.05 % fast: none held", {{0, 1}, {1999, 1}, {3998, 1}, {5997, 1}, {7996, 1}},
       {{0, 1}, {1999, 1}, {3998, 1}, {5997, 1}, {7996, 1}}},
      {"held, then motion past the tolerance: both at once", {{0, 1}, {1000, 1}, {1800, 2}}, {{0, 1}, {1800, 3}}},
      {"1 kHz device 0.05 % fast: pairs go with their second", {{0, 1}, {1000, 1}, {1999, 1}, {2999, 1}, {3998, 1}, {4998, 1}, {5997, 1}},
       {{0, 1}, {1999, 2}, {3998, 2}, {5997, 2}}},
      {"late window end: the next window counts from the send", {{0, 1}, {500, 2}, {2500, 0}, {4150, 3}, {4750, 0}},
       {{0, 1}, {2500, 2}, {4750, 3}}},
      {"quiet after a held send: at once", {{0, 1}, {500, 2}, {2250, 0}, {4600, 7}}, {{0, 1}, {2250, 2}, {4600, 7}}},
      {"held send restarts the window", {{0, 1}, {500, 2}, {2250, 0}, {3000, 4}, {4500, 0}}, {{0, 1}, {2250, 2}, {4500, 4}}},
      {"1 kHz source", {{0, 1}, {1000, 1}, {2000, 1}, {3000, 1}, {4000, 1}, {5000, 1}, {6250, 0}},
       {{0, 1}, {2000, 2}, {4000, 2}, {6250, 1}}},
      {"long pause, then motion", {{0, 1}, {700, 1}, {2250, 0}, {90000, -4}}, {{0, 1}, {2250, 1}, {90000, -4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    conn = std::make_shared<testing::FakeConnection>();
    timer = std::make_shared<testing::ManualTimerState>(clock);
    start(false);
    route.set_epoch(1);
    const auto origin = clock.now();
    for (const auto& step : c.steps) {
      pass(origin + std::chrono::microseconds(step.at_us) - clock.now());
      if (step.dx != 0) report(1, step.dx, 0);
    }
    auto s = sent();
    ASSERT_EQ(s.size(), c.want.size());
    const uint64_t ts0 = pointer_timestamp_micros(origin);
    for (size_t i = 0; i < s.size(); ++i) {
      EXPECT_EQ(static_cast<int64_t>(s[i].ts - ts0), c.want[i].at_us) << i;
      EXPECT_EQ(s[i].dx, c.want[i].dx) << i;
      if (i > 0) {
        EXPECT_GE(s[i].ts - s[i - 1].ts, 1750u) << i;
      }
    }
  }
}

TEST_F(PointerSenderTest, ClampsTheDrainedSumAndLosesTheExcess) {
  start(false);
  route.set_epoch(1);
  report(1, 1, -1);
  for (int i = 0; i < 9; ++i) report(1, 32767, -32767);
  pass(kPointerSendPeriod + kPointerSendTolerance);
  auto s = sent();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].dx, 262144);
  EXPECT_EQ(s[1].dy, -262144);
  EXPECT_EQ(route.parts().accumulator.accumulator_clamped.load(), 1u);
  EXPECT_EQ(route.parts().accumulator.peek(), PointerMotionAccumulator::Motion{});
}

TEST_F(PointerSenderTest, SamplesEverySixtyFourthOnlyWhenAgreed) {
  for (bool ack : {false, true}) {
    SCOPED_TRACE(ack);
    TearDown();
    conn = std::make_shared<testing::FakeConnection>();
    metrics = std::make_shared<transport::SessionMetrics>();
    timer = std::make_shared<testing::ManualTimerState>(clock);
    start(ack);
    route.set_epoch(2);
    for (int i = 0; i < 128; ++i) {
      report(2, 1, 0);
      pass(2ms);
    }
    EXPECT_EQ(conn->sent_count(), 128u);
    std::vector<uint64_t> pending;
    for (const auto& p : metrics->acks.lock_ignoring_poison()->pending_pointer) pending.push_back(p.sequence);
    EXPECT_EQ(pending, ack ? (std::vector<uint64_t>{64, 128}) : std::vector<uint64_t>{});
  }
}

TEST_F(PointerSenderTest, StatsLinesPerWindowAndNoWakeWithoutCounts) {
  start(false);
  route.set_epoch(1);
  report(1, 3, -9);
  report(1, 2, 0);
  pass(kPointerSendPeriod + kPointerSendTolerance);
  ASSERT_EQ(conn->sent_count(), 2u);
  // Counts in the window: the sender wakes at its end to write them.
  pass(1999ms);
  ASSERT_TRUE(eventually([&] { return lines_copy().size() == 1; }));
  EXPECT_EQ(lines_copy()[0],
            "connection=7 platform=linux event=pointer_sender_stats window_ms=2001 captured=2 captured_delta_abs_max=9 "
            "accumulator_clamped=0 reports_dropped=0");
  // Nothing counted: it sleeps without a deadline.
  EXPECT_EQ(timer->deadline_ns.load(), INT64_MAX);
  // Motion after a long quiet starts a new window at its wake-up.
  pass(10s);
  report(1, 1, 0);
  EXPECT_EQ(timer->deadline_ns.load(), (clock.now() + kPointerStatsWindow).time_since_epoch().count());
  pass(kPointerStatsWindow);
  ASSERT_TRUE(eventually([&] { return lines_copy().size() == 2; }));
  EXPECT_EQ(lines_copy()[1],
            "connection=7 platform=linux event=pointer_sender_stats window_ms=2000 captured=1 captured_delta_abs_max=1 "
            "accumulator_clamped=0 reports_dropped=0");
}

TEST_F(PointerSenderTest, ReleasingTheLastRouteEndsTheSender) {
  start(false);
  PointerRoute copy = route;
  route = {};
  pass(5ms);
  EXPECT_FALSE(timer->destroyed.load());
  // Asleep without a deadline: the release itself wakes the sender, which ends.
  copy = {};
  EXPECT_TRUE(eventually([&] { return timer->destroyed.load(); }));
}

}  // namespace
}  // namespace danvelo::control
