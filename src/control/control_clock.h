#pragma once
// Time for the control channel's waits: the monotonic clock and timers on it. The system form
// uses steady timers; the manual form (tests) moves only when told to and wakes the sleepers
// whose deadline it reaches.
#include <memory>
#include <mutex>
#include <vector>

#include "base/async.h"
#include "base/async_channel.h"
#include "base/clock.h"

namespace danvelo::control {

class ControlClock {
 public:
  virtual ~ControlClock() = default;
  virtual const base::Clock& clock() const = 0;
  // Resolves at or after `deadline`; false when the wait was cancelled.
  virtual base::Task<bool> sleep_until(base::Instant deadline) = 0;
  base::Instant now() const { return clock().now(); }
  base::Task<bool> sleep_for(std::chrono::nanoseconds d) { return sleep_until(now() + d); }
};

// The process's clock: steady time and steady timers.
std::shared_ptr<ControlClock> system_control_clock();

// The clock the control channel uses: the system clock unless a test installed another
// (nullptr puts the system clock back).
std::shared_ptr<ControlClock> control_clock();
void set_control_clock_for_test(std::shared_ptr<ControlClock> clock);

class ManualControlClock final : public ControlClock {
 public:
  const base::Clock& clock() const override { return clock_; }
  base::Task<bool> sleep_until(base::Instant deadline) override;
  // Moves the clock and wakes every sleeper whose deadline is reached.
  void advance(std::chrono::nanoseconds d);
  size_t sleepers();
  // The sleepers whose deadline is exactly `deadline`: a test tells one wait from the others.
  size_t sleepers_until(base::Instant deadline);

 private:
  struct Sleeper {
    base::Instant deadline;
    base::OneShotSender<bool> wake;
  };
  base::ManualClock clock_;
  std::mutex mu_;
  std::vector<Sleeper> sleepers_;
};

}  // namespace danvelo::control
