#pragma once
// The controlled side's pacer: a dedicated thread per session ("danvelo-pacer") that takes each
// accepted pointer packet as soon as it arrives and injects it under the input lease, serves
// handoff placements, and watches the lease's expiry and the display topology. At rest it
// sleeps: until a packet, a handoff request, a reported change of the displays or the lease's
// expiry.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "control/pointer_placement.h"

namespace danvelo::control {

inline constexpr size_t kPacerQueueCapacity = 64;
// How often a pacer that nothing wakes looks at the lease and the handoff slot.
inline constexpr std::chrono::milliseconds kPacerWaitLimit{15};
// How often the displays are looked at where the desktop reports no changes.
inline constexpr std::chrono::milliseconds kTopologyCheckPeriod{250};
// A pacer asleep until the lease's expiry wakes this much after it, so that it finds it past.
inline constexpr std::chrono::milliseconds kPacerExpirySlack{1};

// A bounded queue between the receive loop (never waits) and the pacer thread (waits with a
// limit or without one, woken at once by a push or a wake()).
class PacerQueue {
 public:
  enum class Offer { Taken, Full, Closed };
  enum class Take { Packet, Timeout, Closed };

  explicit PacerQueue(size_t capacity = kPacerQueueCapacity) : capacity_(capacity) {}
  // The number waiting after a successful offer is written to `depth`.
  Offer offer(const PointerPacket& p, size_t* depth = nullptr);
  // The number still waiting after a taken packet is written to `depth`. `limit` max: no limit.
  Take take(PointerPacket& out, std::chrono::nanoseconds limit, size_t* depth = nullptr);
  // Ends the current or next take (as a timeout).
  void wake();
  void close_sender();    // the receive loop ended
  void close_receiver();  // the pacer ended
  size_t size() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<PointerPacket> items_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
  bool woken_ = false;
};

// The pacer's body: runs until the stop flag, a lease expiry, a topology change, an injection
// failure or the end of the queue's sender; drops the session's lease at its end.
void run_pointer_pacer(std::shared_ptr<PacerQueue> queue, std::shared_ptr<std::atomic<bool>> stop, PacerContext ctx);

}  // namespace danvelo::control
