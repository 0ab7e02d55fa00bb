#pragma once
// What the pointer datagram path records in its session's metrics: datagram counters and the
// pending latency samples of sampled sequences. The session metrics implement it; the counting
// implementation below serves tests and benchmarks.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "base/clock.h"

namespace danvelo::control {

class PointerMetrics {
 public:
  virtual ~PointerMetrics() = default;
  virtual void datagram_sent() = 0;
  virtual void datagram_received() = 0;
  virtual void datagram_dropped_out_of_order() = 0;
  virtual void datagram_sequence_gaps(uint64_t skipped) = 0;
  virtual void record_pending_pointer(uint64_t sequence, base::Instant at) = 0;
  virtual void remove_pending_pointer(uint64_t sequence) = 0;
};

class CountingPointerMetrics final : public PointerMetrics {
 public:
  void datagram_sent() override { ++sent; }
  void datagram_received() override { ++received; }
  void datagram_dropped_out_of_order() override { ++out_of_order; }
  void datagram_sequence_gaps(uint64_t skipped) override { gaps += skipped; }
  void record_pending_pointer(uint64_t sequence, base::Instant at) override {
    std::lock_guard lk(mu);
    pending[sequence] = at;
  }
  void remove_pending_pointer(uint64_t sequence) override {
    std::lock_guard lk(mu);
    pending.erase(sequence);
  }
  std::map<uint64_t, base::Instant> pending_copy() {
    std::lock_guard lk(mu);
    return pending;
  }

  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> out_of_order{0};
  std::atomic<uint64_t> gaps{0};
  std::mutex mu;
  std::map<uint64_t, base::Instant> pending;
};

}  // namespace danvelo::control
