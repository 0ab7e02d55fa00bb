#pragma once
// The controlling side's pointer sender: every 2 ms it drains the session's route, clamps the
// sum, stamps it with a sequence number, a timestamp and the lease epoch and sends it as one
// unreliable datagram; after 50 empty ticks it sleeps until new motion or 100 ms.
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
inline constexpr std::chrono::milliseconds kPointerIdleLimit{100};
inline constexpr uint32_t kPointerIdleAfterEmptyTicks = 50;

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
// on a dedicated thread instead; measured under load, its second wake-up (thread, then runtime)
// made it no better than this one, so the sender uses this one.
std::unique_ptr<PointerTicker> make_steady_pointer_ticker(const base::Executor& ex);

struct PointerSenderOptions {
  const base::Clock* clock = nullptr;  // the system clock when null
  std::function<std::unique_ptr<PointerTicker>(const base::Executor&)> make_ticker;  // steady when empty
  PointerLogWriter log_writer;
};

// Allocates the route, starts the sender task detached and returns the route; releasing every
// copy of the route ends the sender.
PointerRoute start_pointer_sender(const base::Executor& ex, std::shared_ptr<net::quic::Connection> connection,
                                  std::shared_ptr<transport::SessionMetrics> metrics, bool ack_sampling,
                                  PointerSenderOptions options = {});

}  // namespace danvelo::control
