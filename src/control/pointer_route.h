#pragma once
// The controlling side's per-session pointer route: captured motion summed without locks, the
// lease epoch it is accepted under, and the wake-up of the session's pointer sender.
#include <atomic>
#include <cstdint>
#include <memory>

#include "base/async.h"
#include "control/pointer_datagram.h"

namespace danvelo::control {

// Motion summed since the sender last drained it, and the stats window counters.
//
// A report costs one atomic add: dx, dy and the report count share one 64-bit word (24, 24 and
// 16 bits, each field's carries into the next undone when the word is read). An adder that sees a
// field past half its range after its own add moves the word into the 64-bit spill sums, so a
// field could only wrap if more than a hundred adders sat between their add and that move at once.
struct PointerMotionAccumulator {
  struct Motion {
    int64_t dx = 0, dy = 0;
    uint64_t reports = 0;
    bool operator==(const Motion&) const = default;
  };

  // |dx| and |dy| at most 32 767. Never locks, never allocates.
  void add(int32_t dx, int32_t dy) noexcept;
  // Takes all the motion summed so far; its reports are added to `captured`.
  Motion drain() noexcept;
  // The motion summed so far, not taken.
  Motion peek() const noexcept;

  alignas(64) std::atomic<uint64_t> packed{0};
  alignas(64) std::atomic<int64_t> spilled_dx{0};
  std::atomic<int64_t> spilled_dy{0};
  std::atomic<uint64_t> spilled_reports{0};
  // Reports drained in the stats window.
  alignas(64) std::atomic<uint64_t> captured{0};
  std::atomic<uint64_t> accumulator_clamped{0};
  // Read by every report, written only when it rises: a line of its own.
  alignas(64) std::atomic<uint64_t> captured_delta_abs_max{0};

 private:
  void spill() noexcept;
};

// A wake-up that remembers one pending notification. notify() never locks or allocates and may
// be called from any thread; the sender waits for it on the runtime through an eventfd, which
// is written only while the sender actually sleeps.
class PointerWake {
 public:
  PointerWake();
  ~PointerWake();
  PointerWake(const PointerWake&) = delete;
  PointerWake& operator=(const PointerWake&) = delete;

  void notify() noexcept {
    if (pending_.load(std::memory_order_seq_cst)) return;
    if (pending_.exchange(true, std::memory_order_seq_cst)) return;
    if (waiting_.load(std::memory_order_seq_cst)) signal_fd();
  }
  // Takes the pending notification; true when there was one.
  bool take() noexcept;
  bool pending() const noexcept { return pending_.load(std::memory_order_seq_cst); }

  // Waits until notified (the notification is taken) or until `other` completes; true when woken.
  // Only one waiter at a time.
  base::Task<bool> wait_or(base::Task<void> other);

  int fd() const { return fd_; }

 private:
  void signal_fd() noexcept;
  void drain_fd() noexcept;
  alignas(64) std::atomic<bool> pending_{false};
  alignas(64) std::atomic<bool> waiting_{false};
  int fd_ = -1;
};

struct PointerRouteParts {
  PointerMotionAccumulator accumulator;
  PointerWake wake;
  alignas(64) std::atomic<bool> stopped{false};
  std::atomic<uint64_t> epoch{0};
};

// A shared handle; when the last copy is released the route is stopped and its sender ends.
class PointerRoute {
 public:
  PointerRoute() = default;
  explicit PointerRoute(std::shared_ptr<PointerRouteParts> parts);

  explicit operator bool() const { return holder_ != nullptr; }
  PointerRouteParts& parts() const { return *holder_->parts; }
  std::shared_ptr<PointerRouteParts> shared_parts() const { return holder_->parts; }

  uint64_t epoch() const { return parts().epoch.load(std::memory_order_acquire); }
  // For the service-level handoff: discards the summed motion (its reports stay counted) and
  // stores epoch 0; then the new epoch.
  void reset() const;
  void set_epoch(uint64_t epoch) const { parts().epoch.store(epoch, std::memory_order_release); }

 private:
  struct Holder {
    std::shared_ptr<PointerRouteParts> parts;
    ~Holder();
  };
  std::shared_ptr<Holder> holder_;
};

// Adds one captured report to the route. Never locks, never allocates unless it fails. An empty
// route refuses like a stale epoch.
DatagramResult<> accumulate_pointer_motion(const PointerRoute& route, uint64_t epoch, int32_t dx, int32_t dy);

}  // namespace danvelo::control
