// Percentiles, ring bounds and acknowledgement bookkeeping of the per-session metrics store.
#include "transport/session_metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace danvelo::transport {
namespace {

using namespace std::chrono_literals;

TEST(SessionMetrics, PercentileTable) {
  struct Case {
    std::vector<uint64_t> samples;
    SampleSummary expected;
  };
  std::vector<uint64_t> hundred(100);
  std::iota(hundred.begin(), hundred.end(), 1);
  std::vector<uint64_t> reversed(hundred.rbegin(), hundred.rend());
  const std::vector<Case> cases = {
      {{7}, {1, 7, 7, 7}},
      {{3, 9}, {2, 3, 9, 9}},
      {{9, 3}, {2, 3, 9, 9}},
      {hundred, {100, 50, 95, 99}},
      {reversed, {100, 50, 95, 99}},
      {{5, 5, 1, 5}, {4, 5, 5, 5}},
  };
  for (const auto& c : cases) {
    SessionMetrics m;
    for (uint64_t s : c.samples) record_rtt_sample(m, s);
    EXPECT_EQ(summarize_rtt_samples(m, 12345), c.expected) << c.samples.size();
  }
}

TEST(SessionMetrics, SelectionMatchesASortedCopy) {
  uint64_t seed = 12345;
  for (size_t n : {1u, 2u, 3u, 19u, 20u, 21u, 99u, 101u, 4096u}) {
    std::vector<uint64_t> values(n);
    for (auto& v : values) v = (seed = seed * 6364136223846793005ull + 1442695040888963407ull) >> 54;
    std::vector<uint64_t> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    auto at = [&](size_t p) { return sorted[std::min(std::max<size_t>((n * p + 99) / 100, 1) - 1, n - 1)]; };
    EXPECT_EQ(summarize_samples(values), (SampleSummary{n, at(50), at(95), at(99)})) << n;
  }
}

TEST(SessionMetrics, EmptyRingsGiveTheCurrentRttOrZero) {
  SessionMetrics m;
  EXPECT_EQ(summarize_rtt_samples(m, 4200), (SampleSummary{0, 4200, 4200, 4200}));
  EXPECT_EQ(summarize_input_applied_samples(m), (SampleSummary{}));
  auto t = snapshot_metrics(m, 4200, 3, 4, true);
  EXPECT_EQ(t.rtt_micros, 4200u);
  EXPECT_EQ(t.rtt_p99_micros, 4200u);
  EXPECT_EQ(t.input_applied_p50_micros, 0u);
  EXPECT_EQ(t.high_priority_queue_depth, 3u);
  EXPECT_EQ(t.reliable_input_queue_depth, 4u);
  EXPECT_TRUE(t.pointer_pending);
}

TEST(SessionMetrics, RingsKeepTheNewest4096) {
  SessionMetrics m;
  record_rtt_sample(m, 1'000'000);  // the largest, and the first to go
  for (uint64_t i = 0; i < kMetricsRingCapacity; ++i) record_rtt_sample(m, 1 + i % 10);
  auto s = summarize_rtt_samples(m, 0);
  EXPECT_EQ(s.count, kMetricsRingCapacity);
  EXPECT_EQ(s.p99, 10u) << "the first sample is gone";

  // The oldest pending datagram falls out of a full ring; its late acknowledgement adds nothing.
  base::Instant t0{};
  record_pending_pointer(m, 0, t0);
  for (uint64_t seq = 1; seq <= kMetricsRingCapacity; ++seq) record_pending_pointer(m, seq, t0);
  complete_pointer_ack(m, 0, t0 + 1ms);
  EXPECT_EQ(summarize_input_applied_samples(m).count, 0u);
  complete_pointer_ack(m, 1, t0 + 1ms);
  EXPECT_EQ(summarize_input_applied_samples(m), (SampleSummary{1, 1000, 1000, 1000}));
}

TEST(SessionMetrics, AcknowledgementsCountOnceWithinTheLimit) {
  SessionMetrics m;
  base::Instant t0{std::chrono::seconds(5)};
  record_pending_pointer(m, 1, t0);
  record_pending_pointer(m, 2, t0);
  record_pending_pointer(m, 3, t0);
  complete_pointer_ack(m, 1, t0 + std::chrono::microseconds(kMaxInputAppliedMicros));      // kept: exactly 10 s
  complete_pointer_ack(m, 2, t0 + std::chrono::microseconds(kMaxInputAppliedMicros + 1));  // dropped
  complete_pointer_ack(m, 2, t0 + 1ms);  // already removed
  complete_pointer_ack(m, 3, t0 - 1ms);  // earlier than sent: removed, no sample
  complete_pointer_ack(m, 3, t0 + 1ms);
  complete_pointer_ack(m, 99, t0 + 1ms);  // never recorded
  EXPECT_EQ(summarize_input_applied_samples(m), (SampleSummary{1, kMaxInputAppliedMicros, kMaxInputAppliedMicros,
                                                               kMaxInputAppliedMicros}));

  record_pending_reliable_input(m, 10, 1'000'000);
  record_pending_reliable_input(m, 11, 1'000'000);
  record_pending_reliable_input(m, 12, 2'000'000);
  complete_reliable_ack(m, 12, 1'999'999);  // the clock went back: nothing
  complete_reliable_ack(m, 12, 2'000'500);  // already removed
  remove_pending_reliable_input(m, 11);
  complete_reliable_ack(m, 11, 1'000'100);
  complete_reliable_ack(m, 10, 1'000'250);
  complete_reliable_ack(m, 10, 1'000'250);
  EXPECT_EQ(summarize_input_applied_samples(m).count, 2u);

  remove_pending_pointer(m, 77);  // missing key: no change
  record_pending_pointer(m, 77, t0);
  remove_pending_pointer(m, 77);
  complete_pointer_ack(m, 77, t0 + 1ms);
  EXPECT_EQ(summarize_input_applied_samples(m).count, 2u);
}

TEST(SessionMetrics, PoisonedLocksRecordNothing) {
  SessionMetrics m;
  m.rtt_samples.poison_for_test();
  m.acks.poison_for_test();
  record_rtt_sample(m, 5);
  record_pending_pointer(m, 1, base::Instant{});
  complete_pointer_ack(m, 1, base::Instant{} + 1ms);
  EXPECT_EQ(summarize_rtt_samples(m, 9), (SampleSummary{0, 9, 9, 9}));
  EXPECT_EQ(summarize_input_applied_samples(m), (SampleSummary{}));
}

TEST(SessionMetrics, PeaksOnlyRiseAndJsonKeepsKeyOrder) {
  SessionMetrics m;
  raise_peak(m.high_priority_queue_peak, 5);
  raise_peak(m.high_priority_queue_peak, 3);
  EXPECT_EQ(m.high_priority_queue_peak.load(), 5u);
  EXPECT_EQ(saturating_micros(std::chrono::nanoseconds(-5)), 0u);
  EXPECT_EQ(saturating_micros(std::chrono::nanoseconds(1'999)), 1u);
  EXPECT_EQ(saturating_micros(std::chrono::nanoseconds::max()), uint64_t(std::chrono::nanoseconds::max().count()) / 1000);
  m.datagram_sequence_gaps = 2;
  auto json = base::json::dump_compact(transport_metrics_json(snapshot_metrics(m, 7, 1, 0, false)));
  EXPECT_EQ(json,
            R"({"rttMicros":7,"rttSampleCount":0,"rttP50Micros":7,"rttP95Micros":7,"rttP99Micros":7,)"
            R"("inputAppliedSampleCount":0,"inputAppliedP50Micros":0,"inputAppliedP95Micros":0,"inputAppliedP99Micros":0,)"
            R"("highPriorityQueueDepth":1,"reliableInputQueueDepth":0,"highPriorityQueuePeak":5,"reliableInputQueuePeak":0,)"
            R"("pointerPending":false,"reliableFramesSent":0,"reliableFramesReceived":0,"datagramsSent":0,)"
            R"("datagramsReceived":0,"datagramsDroppedOutOfOrder":0,"datagramSequenceGaps":2})");
}

}  // namespace
}  // namespace danvelo::transport
