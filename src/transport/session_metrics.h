#pragma once
// Per-session measurements: counters and queue peaks fed by the control and pointer paths,
// bounded rings of round-trip samples, pending acknowledgements and input-applied latencies, and
// the TransportMetrics snapshot the status shows.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>

#include "base/clock.h"
#include "base/json.h"
#include "base/poisonable_mutex.h"

namespace danvelo::transport {

inline constexpr size_t kMetricsRingCapacity = 4096;
// Latencies above this are dropped as implausible.
inline constexpr uint64_t kMaxInputAppliedMicros = 10'000'000;

struct PendingReliableInput {
  uint64_t id;
  uint64_t sent_unix_micros;
};

struct PendingPointer {
  uint64_t sequence;
  base::Instant sent;
};

struct SampleSummary {
  uint64_t count = 0;
  uint64_t p50 = 0;
  uint64_t p95 = 0;
  uint64_t p99 = 0;
  bool operator==(const SampleSummary&) const = default;
};

struct SessionMetrics {
  std::atomic<uint64_t> reliable_frames_sent{0};
  std::atomic<uint64_t> reliable_frames_received{0};
  std::atomic<uint64_t> datagrams_sent{0};
  std::atomic<uint64_t> datagrams_received{0};
  std::atomic<uint64_t> datagrams_dropped_out_of_order{0};
  std::atomic<uint64_t> datagram_sequence_gaps{0};
  std::atomic<uint64_t> high_priority_queue_peak{0};
  std::atomic<uint64_t> reliable_input_queue_peak{0};

  // Lock A: the round-trip ring only.
  base::PoisonableMutex<std::deque<uint64_t>> rtt_samples;

  // Lock B: the two pending rings and the input-applied ring, so an acknowledgement removes its
  // pending entry and records its sample in one step.
  struct AckState {
    std::deque<PendingReliableInput> pending_reliable;
    std::deque<PendingPointer> pending_pointer;
    std::deque<uint64_t> input_applied;
  };
  base::PoisonableMutex<AckState> acks;
};

// Raises an only-rising peak to `value` when it is higher.
void raise_peak(std::atomic<uint64_t>& peak, uint64_t value);

void record_rtt_sample(SessionMetrics& m, uint64_t micros);
void record_pending_pointer(SessionMetrics& m, uint64_t sequence, base::Instant sent);
void remove_pending_pointer(SessionMetrics& m, uint64_t sequence);
void record_pending_reliable_input(SessionMetrics& m, uint64_t id, uint64_t sent_unix_micros);
void remove_pending_reliable_input(SessionMetrics& m, uint64_t id);
void complete_pointer_ack(SessionMetrics& m, uint64_t sequence, base::Instant now);
void complete_reliable_ack(SessionMetrics& m, uint64_t id, uint64_t now_unix_micros);

// Nearest-rank percentiles. With no samples: count 0 and `current_rtt_micros` for every percentile.
SampleSummary summarize_rtt_samples(SessionMetrics& m, uint64_t current_rtt_micros);
// With no samples: all zero.
SampleSummary summarize_input_applied_samples(SessionMetrics& m);
// The nearest-rank summary of `values` (reordered in place).
SampleSummary summarize_samples(std::vector<uint64_t>& values);

// Whole microseconds of `d`, saturating; negative durations give 0.
uint64_t saturating_micros(std::chrono::nanoseconds d);

struct TransportMetrics {
  uint64_t rtt_micros = 0;
  uint64_t rtt_sample_count = 0;
  uint64_t rtt_p50_micros = 0;
  uint64_t rtt_p95_micros = 0;
  uint64_t rtt_p99_micros = 0;
  uint64_t input_applied_sample_count = 0;
  uint64_t input_applied_p50_micros = 0;
  uint64_t input_applied_p95_micros = 0;
  uint64_t input_applied_p99_micros = 0;
  uint64_t high_priority_queue_depth = 0;
  uint64_t reliable_input_queue_depth = 0;
  uint64_t high_priority_queue_peak = 0;
  uint64_t reliable_input_queue_peak = 0;
  bool pointer_pending = false;
  uint64_t reliable_frames_sent = 0;
  uint64_t reliable_frames_received = 0;
  uint64_t datagrams_sent = 0;
  uint64_t datagrams_received = 0;
  uint64_t datagrams_dropped_out_of_order = 0;
  uint64_t datagram_sequence_gaps = 0;
  bool operator==(const TransportMetrics&) const = default;
};

// The snapshot from a store and what the caller read from the connection, the control session and
// the pointer route.
TransportMetrics snapshot_metrics(SessionMetrics& m, uint64_t rtt_micros, uint64_t high_priority_depth,
                                  uint64_t reliable_input_depth, bool pointer_pending);

// camelCase keys in the order above.
base::json::Value transport_metrics_json(const TransportMetrics& m);

}  // namespace danvelo::transport
