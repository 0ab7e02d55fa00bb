#pragma once
// Periodic timer with an explicit rule for ticks missed while the owner was busy.
#include "base/async.h"

namespace danvelo::base {

enum class MissedTicks {
  Burst,  // missed ticks fire back to back until the schedule is caught up
  Skip,   // missed ticks are dropped; the next tick stays on the original grid
};

class PeriodicTimer {
 public:
  // The first tick is due at once.
  PeriodicTimer(const Executor& ex, std::chrono::nanoseconds period, MissedTicks rule)
      : timer_(ex), period_(period), rule_(rule), next_(asio::steady_timer::clock_type::now()) {}

  // Waits for the next tick; false when cancelled.
  Task<bool> tick() {
    timer_.expires_at(next_);
    auto [ec] = co_await timer_.async_wait(as_tuple_task);
    if (ec) co_return false;
    next_ += period_;
    if (rule_ == MissedTicks::Skip) {
      auto now = asio::steady_timer::clock_type::now();
      if (next_ <= now) {
        auto behind = (now - next_) / period_ + 1;
        next_ += period_ * behind;
      }
    }
    co_return true;
  }
  void cancel() { timer_.cancel(); }
  // When the next tick is due.
  asio::steady_timer::time_point due() const { return next_; }

 private:
  asio::steady_timer timer_;
  std::chrono::nanoseconds period_;
  MissedTicks rule_;
  asio::steady_timer::time_point next_;
};

}  // namespace danvelo::base
