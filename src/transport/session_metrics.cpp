#include "transport/session_metrics.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace danvelo::transport {
namespace {

template <class T>
void push_bounded(std::deque<T>& ring, T value) {
  if (ring.size() >= kMetricsRingCapacity) ring.pop_front();
  ring.push_back(std::move(value));
}

template <class T, class Key>
std::optional<T> take_first(std::deque<T>& ring, Key key) {
  auto it = std::find_if(ring.begin(), ring.end(), key);
  if (it == ring.end()) return std::nullopt;
  T entry = *it;
  ring.erase(it);
  return entry;
}

void record_applied(std::deque<uint64_t>& ring, uint64_t latency) {
  if (latency <= kMaxInputAppliedMicros) push_bounded(ring, latency);
}

}  // namespace

void raise_peak(std::atomic<uint64_t>& peak, uint64_t value) {
  uint64_t current = peak.load(std::memory_order_relaxed);
  while (value > current && !peak.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
  }
}

void record_rtt_sample(SessionMetrics& m, uint64_t micros) {
  if (auto g = m.rtt_samples.lock()) push_bounded(**g, micros);
}

void record_pending_pointer(SessionMetrics& m, uint64_t sequence, base::Instant sent) {
  if (auto g = m.acks.lock()) push_bounded((*g)->pending_pointer, PendingPointer{sequence, sent});
}

void remove_pending_pointer(SessionMetrics& m, uint64_t sequence) {
  if (auto g = m.acks.lock()) take_first((*g)->pending_pointer, [&](const PendingPointer& p) { return p.sequence == sequence; });
}

void record_pending_reliable_input(SessionMetrics& m, uint64_t id, uint64_t sent_unix_micros) {
  if (auto g = m.acks.lock()) push_bounded((*g)->pending_reliable, PendingReliableInput{id, sent_unix_micros});
}

void remove_pending_reliable_input(SessionMetrics& m, uint64_t id) {
  if (auto g = m.acks.lock()) take_first((*g)->pending_reliable, [&](const PendingReliableInput& p) { return p.id == id; });
}

void complete_pointer_ack(SessionMetrics& m, uint64_t sequence, base::Instant now) {
  auto g = m.acks.lock();
  if (!g) return;
  auto entry = take_first((*g)->pending_pointer, [&](const PendingPointer& p) { return p.sequence == sequence; });
  if (!entry || now < entry->sent) return;
  record_applied((*g)->input_applied, saturating_micros(now - entry->sent));
}

void complete_reliable_ack(SessionMetrics& m, uint64_t id, uint64_t now_unix_micros) {
  auto g = m.acks.lock();
  if (!g) return;
  auto entry = take_first((*g)->pending_reliable, [&](const PendingReliableInput& p) { return p.id == id; });
  if (!entry || now_unix_micros < entry->sent_unix_micros) return;
  record_applied((*g)->input_applied, now_unix_micros - entry->sent_unix_micros);
}

SampleSummary summarize_samples(std::vector<uint64_t>& values) {
  if (values.empty()) return {};
  const size_t n = values.size();
  auto rank = [&](size_t p) { return std::min(std::max<size_t>((n * p + 99) / 100, 1) - 1, n - 1); };
  // Nearest-rank selection, as a full ascending sort would give, in linear time: each selection
  // leaves only larger values behind its index, so the next one searches the rest.
  const size_t i50 = rank(50), i95 = rank(95), i99 = rank(99);
  auto begin = values.begin();
  std::nth_element(begin, begin + i50, values.end());
  if (i95 > i50) std::nth_element(begin + i50 + 1, begin + i95, values.end());
  if (i99 > i95) std::nth_element(begin + i95 + 1, begin + i99, values.end());
  return {n, values[i50], values[i95], values[i99]};
}

SampleSummary summarize_rtt_samples(SessionMetrics& m, uint64_t current_rtt_micros) {
  std::vector<uint64_t> copy;
  if (auto g = m.rtt_samples.lock()) copy.assign((*g)->begin(), (*g)->end());
  if (copy.empty()) return {0, current_rtt_micros, current_rtt_micros, current_rtt_micros};
  return summarize_samples(copy);
}

SampleSummary summarize_input_applied_samples(SessionMetrics& m) {
  std::vector<uint64_t> copy;
  if (auto g = m.acks.lock()) copy.assign((*g)->input_applied.begin(), (*g)->input_applied.end());
  return summarize_samples(copy);
}

uint64_t saturating_micros(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  return static_cast<uint64_t>(d.count()) / 1000;
}

TransportMetrics snapshot_metrics(SessionMetrics& m, uint64_t rtt_micros, uint64_t high_priority_depth,
                                  uint64_t reliable_input_depth, bool pointer_pending) {
  TransportMetrics t;
  t.rtt_micros = rtt_micros;
  auto rtt = summarize_rtt_samples(m, rtt_micros);
  t.rtt_sample_count = rtt.count;
  t.rtt_p50_micros = rtt.p50;
  t.rtt_p95_micros = rtt.p95;
  t.rtt_p99_micros = rtt.p99;
  auto applied = summarize_input_applied_samples(m);
  t.input_applied_sample_count = applied.count;
  t.input_applied_p50_micros = applied.p50;
  t.input_applied_p95_micros = applied.p95;
  t.input_applied_p99_micros = applied.p99;
  t.high_priority_queue_depth = high_priority_depth;
  t.reliable_input_queue_depth = reliable_input_depth;
  t.high_priority_queue_peak = m.high_priority_queue_peak.load(std::memory_order_relaxed);
  t.reliable_input_queue_peak = m.reliable_input_queue_peak.load(std::memory_order_relaxed);
  t.pointer_pending = pointer_pending;
  t.reliable_frames_sent = m.reliable_frames_sent.load(std::memory_order_relaxed);
  t.reliable_frames_received = m.reliable_frames_received.load(std::memory_order_relaxed);
  t.datagrams_sent = m.datagrams_sent.load(std::memory_order_relaxed);
  t.datagrams_received = m.datagrams_received.load(std::memory_order_relaxed);
  t.datagrams_dropped_out_of_order = m.datagrams_dropped_out_of_order.load(std::memory_order_relaxed);
  t.datagram_sequence_gaps = m.datagram_sequence_gaps.load(std::memory_order_relaxed);
  return t;
}

base::json::Value transport_metrics_json(const TransportMetrics& m) {
  base::json::Value v = base::json::Value::object();
  v["rttMicros"] = m.rtt_micros;
  v["rttSampleCount"] = m.rtt_sample_count;
  v["rttP50Micros"] = m.rtt_p50_micros;
  v["rttP95Micros"] = m.rtt_p95_micros;
  v["rttP99Micros"] = m.rtt_p99_micros;
  v["inputAppliedSampleCount"] = m.input_applied_sample_count;
  v["inputAppliedP50Micros"] = m.input_applied_p50_micros;
  v["inputAppliedP95Micros"] = m.input_applied_p95_micros;
  v["inputAppliedP99Micros"] = m.input_applied_p99_micros;
  v["highPriorityQueueDepth"] = m.high_priority_queue_depth;
  v["reliableInputQueueDepth"] = m.reliable_input_queue_depth;
  v["highPriorityQueuePeak"] = m.high_priority_queue_peak;
  v["reliableInputQueuePeak"] = m.reliable_input_queue_peak;
  v["pointerPending"] = m.pointer_pending;
  v["reliableFramesSent"] = m.reliable_frames_sent;
  v["reliableFramesReceived"] = m.reliable_frames_received;
  v["datagramsSent"] = m.datagrams_sent;
  v["datagramsReceived"] = m.datagrams_received;
  v["datagramsDroppedOutOfOrder"] = m.datagrams_dropped_out_of_order;
  v["datagramSequenceGaps"] = m.datagram_sequence_gaps;
  return v;
}

}  // namespace danvelo::transport
