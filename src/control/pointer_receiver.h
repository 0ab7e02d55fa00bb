#pragma once
// The controlled side's pointer receiver: reads the session's datagrams, validates them, counts
// losses and reordering and hands each accepted packet to the session's pacer thread. Its end
// (always an error text) ends the session; a failure closes the connection with code 5.
#include <chrono>
#include <memory>

#include "base/async.h"
#include "base/result.h"
#include "control/pointer_datagram.h"
#include "control/pointer_session_port.h"
#include "control/pointer_stats.h"
#include "net/quic/quic.h"
#include "transport/session_metrics.h"

namespace danvelo::control {

inline constexpr uint64_t kPointerReceiverCloseCode = 5;
inline constexpr const char* kPointerReceiverCloseReason = "pointer receiver failed";

// The clock and injector must outlive the pacer thread, which may run on for up to one wait limit
// plus one injection after a cancelled receiver (the system ones always do).
struct PointerReceiverOptions {
  const base::Clock* clock = nullptr;        // the system clock when null
  input::Injector* injector = nullptr;       // the system injector when null
  PointerLogWriter log_writer;
  // How often the stats window is checked while no datagram arrives, on the runtime's timer.
  // Tests that move `clock` by hand stretch it, so only their datagrams close a window.
  std::chrono::nanoseconds stats_tick = std::chrono::seconds(2);
};

base::Task<base::Status> pointer_receiver(std::shared_ptr<net::quic::Connection> connection, std::shared_ptr<transport::SessionMetrics> metrics,
                                          std::shared_ptr<PointerSessionPort> port, PointerReceiverOptions options = {});

}  // namespace danvelo::control
