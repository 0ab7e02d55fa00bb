#pragma once
// The controlling side's pointer sender: it sleeps until motion is reported, then drains the
// session's route, clamps the sum, stamps it with a sequence number, a timestamp and the lease
// epoch and sends it as one unreliable datagram. Datagrams are spaced 2 ms apart, counted from the
// last send, give or take 0.25 ms for the device's own clock and the sender's wake-up: motion
// 1.75 ms or more after the last datagram goes at once, so a 500 Hz device never queues; motion
// sooner is held until motion comes past those 1.75 ms (a 1,000 Hz device's pairs go with their
// second) or until 2.25 ms after the last datagram, and goes as one sum.
#include <chrono>
#include <functional>
#include <memory>

#include "base/async.h"
#include "base/clock.h"
#include "control/pointer_route.h"
#include "control/pointer_stats.h"
#include "net/quic/quic.h"
#include "transport/session_metrics.h"

namespace danvelo::control {

inline constexpr std::chrono::milliseconds kPointerSendPeriod{2};
inline constexpr std::chrono::microseconds kPointerSendTolerance{250};
inline constexpr std::chrono::milliseconds kPointerIdleLimit{100};  // a grid ticker's idle wait
inline constexpr std::chrono::seconds kPointerStatsWindow{2};

// The sender's clock of ticks: a 2 ms grid whose missed ticks are skipped, and the idle limit.
class PointerTicker {
 public:
  virtual ~PointerTicker() = default;
  // The next tick of the grid (the first completes at once); false when cancelled.
  virtual base::Task<bool> tick() = 0;
  // Moves the grid so that its next tick is one period from now.
  virtual void restart() = 0;
  // Completes one idle limit from now.
  virtual base::Task<void> idle_limit() = 0;
};

// The grid on the runtime's steady timer. make_thread_pointer_ticker (pointer_ticker.h) keeps it
// on a dedicated thread instead.
std::unique_ptr<PointerTicker> make_steady_pointer_ticker(const base::Executor& ex);

// The sender's timer: waits to an instant of the sender's clock.
class PointerSendTimer {
 public:
  virtual ~PointerSendTimer() = default;
  // Completes at `at` or later (at once when it has passed); false when cancelled.
  virtual base::Task<bool> wait_until(base::Instant at) = 0;
};

// On the runtime's steady timer, for the system clock.
std::unique_ptr<PointerSendTimer> make_steady_pointer_send_timer(const base::Executor& ex);

struct PointerSenderOptions {
  const base::Clock* clock = nullptr;  // the system clock when null
  std::function<std::unique_ptr<PointerSendTimer>(const base::Executor&)> make_timer;  // steady when empty
  PointerLogWriter log_writer;
};

// Allocates the route, starts the sender task detached and returns the route; releasing every
// copy of the route ends the sender.
PointerRoute start_pointer_sender(const base::Executor& ex, std::shared_ptr<net::quic::Connection> connection,
                                  std::shared_ptr<transport::SessionMetrics> metrics, bool ack_sampling,
                                  PointerSenderOptions options = {});

}  // namespace danvelo::control
