// The pointer route and sender on a manual ticker and clock: the accumulate table, sequence and
// epoch, clamping, ack sampling, the idle regime and its wake-up, stats lines and the stop.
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
    o.make_ticker = [s = ticker](const base::Executor&) { return std::make_unique<testing::ManualTicker>(s); };
    o.log_writer = [this](std::string m) {
      std::lock_guard lk(mu);
      lines.push_back(std::move(m));
    };
    route = start_pointer_sender(rt.executor(), conn, metrics, ack, std::move(o));
    ASSERT_TRUE(eventually([&] { return ticker->tick_calls == 2; }));
  }
  // Gives `n` ticks and waits until the sender has drained for each.
  void tick(int n = 1) {
    uint64_t target = ticker->tick_calls + static_cast<uint64_t>(n);
    for (int i = 0; i < n; ++i) ASSERT_TRUE(ticker->ticks.try_send(true));
    ASSERT_TRUE(eventually([&] { return ticker->tick_calls >= target; }));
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
    if (ticker->tick_calls > 0) {
      ticker->ticks.try_send(true);
      ticker->idles.try_send(true);
      EXPECT_TRUE(eventually([&] { return ticker->destroyed.load(); }));
    }
  }

  base::ManualClock clock;
  base::Runtime rt{2};
  std::shared_ptr<testing::FakeConnection> conn = std::make_shared<testing::FakeConnection>();
  std::shared_ptr<transport::SessionMetrics> metrics = std::make_shared<transport::SessionMetrics>();
  std::shared_ptr<testing::ManualTickerState> ticker = std::make_shared<testing::ManualTickerState>();
  PointerRoute route;
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST_F(PointerSenderTest, SequenceEpochAndZeroEpochDiscard) {
  start(false);
  ASSERT_TRUE(accumulate_pointer_motion(route, 0, 1, 1).error().text == kLeaseExpired);
  // Motion summed before the epoch went to 0 is discarded without a sequence number.
  route.set_epoch(3);
  ASSERT_TRUE(accumulate_pointer_motion(route, 3, 4, 4));
  route.set_epoch(0);
  tick();
  EXPECT_EQ(conn->sent_count(), 0u);
  route.set_epoch(3);
  ASSERT_TRUE(accumulate_pointer_motion(route, 3, 10, -2));
  ASSERT_TRUE(accumulate_pointer_motion(route, 3, 5, 0));
  tick();
  clock.advance(1500us);
  ASSERT_TRUE(accumulate_pointer_motion(route, 3, -1, 0));
  tick();
  tick();  // nothing summed: nothing sent
  auto s = sent();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].seq, 1u);
  EXPECT_EQ(s[0].dx, 15);
  EXPECT_EQ(s[0].dy, -2);
  EXPECT_EQ(s[0].epoch, 3u);
  EXPECT_EQ(s[1].seq, 2u);
  EXPECT_EQ(s[1].dx, -1);
  EXPECT_EQ(s[1].ts - s[0].ts, 1500u);
  EXPECT_EQ(metrics->datagrams_sent.load(), 2u);
  // A failed send consumes its sequence number and counts nothing.
  conn->fail_sends = true;
  ASSERT_TRUE(accumulate_pointer_motion(route, 3, 1, 0));
  tick();
  conn->fail_sends = false;
  ASSERT_TRUE(accumulate_pointer_motion(route, 3, 1, 0));
  tick();
  s = sent();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[2].seq, 4u);
  EXPECT_EQ(metrics->datagrams_sent.load(), 3u);
}

TEST_F(PointerSenderTest, ClampsTheDrainedSumAndLosesTheExcess) {
  start(false);
  route.set_epoch(1);
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(accumulate_pointer_motion(route, 1, 32767, -32767));
  tick();
  tick();
  auto s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].dx, 262144);
  EXPECT_EQ(s[0].dy, -262144);
  EXPECT_EQ(route.parts().accumulator.accumulator_clamped.load(), 1u);
  EXPECT_EQ(route.parts().accumulator.peek(), PointerMotionAccumulator::Motion{});
}

TEST_F(PointerSenderTest, SamplesEverySixtyFourthOnlyWhenAgreed) {
  for (bool ack : {false, true}) {
    SCOPED_TRACE(ack);
    TearDown();
    conn = std::make_shared<testing::FakeConnection>();
    metrics = std::make_shared<transport::SessionMetrics>();
    ticker = std::make_shared<testing::ManualTickerState>();
    start(ack);
    route.set_epoch(2);
    for (int i = 0; i < 128; ++i) {
      ASSERT_TRUE(accumulate_pointer_motion(route, 2, 1, 0));
      tick();
    }
    std::vector<uint64_t> pending;
    for (const auto& p : metrics->acks.lock_ignoring_poison()->pending_pointer) pending.push_back(p.sequence);
    EXPECT_EQ(pending, ack ? (std::vector<uint64_t>{64, 128}) : std::vector<uint64_t>{});
  }
}

TEST_F(PointerSenderTest, IdlesAfterFiftyEmptyTicksAndSendsAtOnceOnWake) {
  start(false);
  route.set_epoch(4);
  tick(49);
  EXPECT_EQ(ticker->idle_waits.load(), 0u);
  ASSERT_TRUE(ticker->ticks.try_send(true));  // the 50th empty tick: no further tick is awaited
  ASSERT_TRUE(eventually([&] { return ticker->idle_waits == 1; }));
  // An idle limit passing only drains again and sleeps on.
  ASSERT_TRUE(ticker->idles.try_send(true));
  ASSERT_TRUE(eventually([&] { return ticker->idle_waits == 2; }));
  uint64_t calls = ticker->tick_calls;
  // New motion is sent at once, without a tick, and the grid restarts from now.
  ASSERT_TRUE(accumulate_pointer_motion(route, 4, 7, 7));
  ASSERT_TRUE(eventually([&] { return conn->sent_count() == 1; }));
  ASSERT_TRUE(eventually([&] { return ticker->tick_calls == calls + 1; }));
  EXPECT_EQ(ticker->restarts.load(), 1u);
  EXPECT_EQ(ticker->idle_waits.load(), 2u);
  // Back on the grid: the next drain waits for a tick.
  ASSERT_TRUE(accumulate_pointer_motion(route, 4, 1, 0));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(conn->sent_count(), 1u);
  tick();
  EXPECT_EQ(conn->sent_count(), 2u);
}

TEST_F(PointerSenderTest, StatsLinesPerWindow) {
  start(false);
  route.set_epoch(1);
  ASSERT_TRUE(accumulate_pointer_motion(route, 1, 3, -9));
  ASSERT_TRUE(accumulate_pointer_motion(route, 1, 2, 0));
  tick();
  clock.advance(2001ms);
  tick();
  ASSERT_TRUE(eventually([&] { return lines_copy().size() == 1; }));
  EXPECT_EQ(lines_copy()[0],
            "connection=7 platform=linux event=pointer_sender_stats window_ms=2001 captured=2 captured_delta_abs_max=9 "
            "accumulator_clamped=0 reports_dropped=0");
  // A window without motion or clamping writes nothing but zeroes the maximum.
  route.set_epoch(0);
  route.parts().accumulator.captured_delta_abs_max = 44;
  clock.advance(2s);
  tick();
  EXPECT_EQ(route.parts().accumulator.captured_delta_abs_max.load(), 0u);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(lines_copy().size(), 1u);
}

TEST_F(PointerSenderTest, ReleasingTheLastRouteEndsTheSender) {
  start(false);
  PointerRoute copy = route;
  route = {};
  tick(3);
  EXPECT_FALSE(ticker->destroyed.load());
  // Idle: the release itself wakes the sender, which ends without waiting for the idle limit.
  tick(46);
  ASSERT_TRUE(ticker->ticks.try_send(true));
  ASSERT_TRUE(eventually([&] { return ticker->idle_waits == 1; }));
  copy = {};
  EXPECT_TRUE(eventually([&] { return ticker->destroyed.load(); }));
}

}  // namespace
}  // namespace danvelo::control
