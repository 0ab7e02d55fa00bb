#include "control/control_clock.h"

#include <algorithm>

#include "base/timerfd.h"

namespace danvelo::control {
namespace {

class SystemControlClock final : public ControlClock {
 public:
  const base::Clock& clock() const override { return base::system_clock(); }
  // On the event loop's shared timerfd: sleeps are raced and the losers cancelled (a heartbeat
  // tick brought forward, say), and a cancelled event-loop timer that was the earliest still
  // wakes the loop at its deadline. steady_clock is CLOCK_MONOTONIC.
  base::Task<bool> sleep_until(base::Instant deadline) override { return base::sleep_on_timerfd_until(deadline); }
};

std::mutex g_clock_mu;
std::shared_ptr<ControlClock> g_clock;

}  // namespace

std::shared_ptr<ControlClock> system_control_clock() {
  static auto clock = std::make_shared<SystemControlClock>();
  return clock;
}

std::shared_ptr<ControlClock> control_clock() {
  std::lock_guard lk(g_clock_mu);
  return g_clock ? g_clock : system_control_clock();
}

void set_control_clock_for_test(std::shared_ptr<ControlClock> clock) {
  std::lock_guard lk(g_clock_mu);
  g_clock = std::move(clock);
}

base::Task<bool> ManualControlClock::sleep_until(base::Instant deadline) {
  auto [tx, rx] = base::one_shot<bool>();
  {
    // Read under the lock advance() takes after moving the clock: a move made between the read
    // and the registration would otherwise pass this sleeper by.
    std::lock_guard lk(mu_);
    if (clock_.now() >= deadline) co_return true;
    sleepers_.push_back({deadline, std::move(tx)});
  }
  auto r = co_await rx.receive();
  co_return r.has_value();
}

void ManualControlClock::advance(std::chrono::nanoseconds d) {
  clock_.advance(d);
  std::vector<Sleeper> due;
  {
    std::lock_guard lk(mu_);
    auto now = clock_.now();
    auto it = std::partition(sleepers_.begin(), sleepers_.end(), [&](const Sleeper& s) { return s.deadline > now; });
    for (auto i = it; i != sleepers_.end(); ++i) due.push_back(std::move(*i));
    sleepers_.erase(it, sleepers_.end());
  }
  for (auto& s : due) s.wake.send(true);
}

size_t ManualControlClock::sleepers() {
  std::lock_guard lk(mu_);
  // Sleepers whose waiter went away (a lost race) are not counted.
  return static_cast<size_t>(std::count_if(sleepers_.begin(), sleepers_.end(), [](const Sleeper& s) { return !s.wake.receiver_gone(); }));
}

size_t ManualControlClock::sleepers_until(base::Instant deadline) {
  std::lock_guard lk(mu_);
  return static_cast<size_t>(std::count_if(sleepers_.begin(), sleepers_.end(), [&](const Sleeper& s) {
    return s.deadline == deadline && !s.wake.receiver_gone();
  }));
}

}  // namespace danvelo::control
