#pragma once
// The per-session receivers of an authenticated session and the transport's status ticker.
//
// start_session_receivers runs the control-stream task, the pointer receiver and the heartbeat
// (any of which ends the session), plus the edge listener and the clipboard image acceptor, and
// returns once the first of the three has ended: by then the connection is closed with
// "session receiver stopped" and the others have been told to stop. When the peer ended the
// session with a closing notice, the connection is closed only after the peer's own close, the
// acknowledgement of what this side wrote (its answer to the notice), or kPeerCloseLinger.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/async.h"
#include "base/async_sync.h"
#include "net/quic/quic.h"
#include "transport/session_registration.h"
#include "transport/transport_service.h"

namespace danvelo::transport {

inline constexpr std::chrono::seconds kStatusTickPeriod{1};
// How long a session whose peer sent its closing notice waits for the peer's close (or for its
// acknowledgement to be acknowledged) before closing itself.
inline constexpr std::chrono::milliseconds kPeerCloseLinger{750};

// Success, or the text of how the session ended.
using ReceiverResult = std::expected<void, std::string>;

base::Task<ReceiverResult> start_session_receivers(std::unique_ptr<net::quic::RecvStream> recv, TransportServiceHandle service,
                                                   std::shared_ptr<control::ControlSession> session,
                                                   std::shared_ptr<net::quic::Connection> connection,
                                                   std::shared_ptr<SessionMetrics> metrics, PeerIdentity peer = {});

// Republishes the status after every wake of `handoff_changed`; runs until cancelled.
base::Task<void> peer_edge_notify_listener(std::shared_ptr<base::Notify> handoff_changed, TransportServiceHandle service);

// Once a second: one round-trip sample and the queue peaks of every live session, then the status
// when at least one session is live. Ends at the first tick after the stop flag is set.
base::Task<void> status_emitter_task(TransportServiceHandle service);

// Whole microseconds of `rtt`, saturating.
uint64_t rtt_micros(std::chrono::nanoseconds rtt);

}  // namespace danvelo::transport
