#include "transport/incoming_session.h"

#include <fmt/format.h>

#include <optional>

#include "control/control_session.h"
#include "diagnostics/log.h"
#include "transport/session_receivers.h"
#include "transport/session_stages.h"

// GCC 12 pairs a coroutine frame's sized delete with the wrong allocation function here (a false report).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace danvelo::transport {

namespace {

// Everything before registration ended: `proven` holds the connection and its established stages,
// or `error` says why the attempt failed.
struct ProvenAttempt {
  std::shared_ptr<net::quic::Connection> connection;
  EstablishedSession established;
};
struct Proving {
  std::string error;
  std::optional<ProvenAttempt> proven;
};

// The QUIC handshake, then the stages, each within its limit.
base::Task<Proving> prove_attempt(TransportServiceHandle service, std::string session_id,
                                  std::unique_ptr<net::quic::Incoming> attempt) {
  std::shared_ptr<net::quic::Connection> connection;
  {
    auto accept = attempt->accept();
    auto accepted = co_await within_limit(std::move(accept), kSessionStageLimit);
    attempt.reset();
    if (!accepted) co_return Proving{"ERR_TRANSPORT_TLS_TIMEOUT", std::nullopt};
    if (!*accepted) co_return Proving{"ERR_TRANSPORT_TLS_FAILED: " + accepted->error(), std::nullopt};
    connection = **accepted;
  }
  mark_session_authenticating(*service, session_id);
  // Once the dialler's identity is proven nothing evicts the attempt any more.
  auto stages = run_session_stages(service, connection, HandshakeRole::Responder, {}, std::nullopt,
                                   [service, session_id] { mark_attempt_proven(*service, session_id); });
  auto outcome = co_await std::move(stages);
  if (auto* error = std::get_if<std::string>(&outcome)) co_return Proving{std::move(*error), std::nullopt};
  co_return Proving{{}, ProvenAttempt{std::move(connection), std::move(std::get<EstablishedSession>(outcome))}};
}

// `proving`, given up as soon as the attempt is evicted (none then).
base::Task<std::optional<Proving>> unless_evicted(base::Task<Proving> proving, std::shared_ptr<AttemptEviction> eviction) {
  using namespace asio::experimental::awaitable_operators;
  if (!eviction) co_return co_await std::move(proving);
  auto raced = co_await (std::move(proving) || eviction->wait());
  if (raced.index() != 0 || eviction->evicted()) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

}  // namespace

base::Task<void> run_incoming_session(TransportServiceHandle service, std::string session_id,
                                      std::unique_ptr<net::quic::Incoming> attempt) {
  const std::string id8 = session_label(session_id);
  log_attempt_line(*service, session_id, "event=incoming_handshake_start session=" + id8);

  // An evicted attempt's record is already settled; its connection goes with the stages' values.
  // A strand of its own: the races inside (eviction, each stage against its limit) keep their
  // operations and cancellation handlers on one thread at a time.
  auto proving = base::run_on(asio::make_strand(service->executor),
                              unless_evicted(prove_attempt(service, session_id, std::move(attempt)),
                                             attempt_eviction(*service, session_id)));
  auto proved = co_await std::move(proving);
  if (!proved) co_return;
  if (!proved->proven) {
    fail_session(*service, session_id, proved->error);
    co_return;
  }
  std::shared_ptr<net::quic::Connection> connection = proved->proven->connection;
  EstablishedSession established = std::move(proved->proven->established);
  proved.reset();
  auto control = established.hello.session;
  auto metrics = established.metrics;
  auto recv = std::move(established.hello.recv);
  const std::string peer_device_id = established.peer.device_id;
  PeerIdentity peer = peer_identity_of(established.peer);
  if (!register_established_session(*service, session_id, connection, established)) {
    established = {};
    connection.reset();
    fail_session(*service, session_id, kUntrustedDeviceError);
    co_return;
  }
  established = {};

  auto receivers = start_session_receivers(std::move(recv), service, control, connection, metrics, std::move(peer));
  auto result = co_await std::move(receivers);
  diagnostics::log_line(kTransportLogTarget, fmt::format("event=receivers_stopped session={} direction=Incoming result={}", id8,
                                                         result ? std::string("ok") : result.error()));
  if (control->trust_revoked->load()) apply_peer_trust_revocation(*service, peer_device_id);

  if (control->remote_disconnected->load() || (!result && result.error().find(kUserDisconnectMarker) != std::string::npos)) {
    mark_session_remote_disconnected(*service, session_id);
    finish_session(*service, session_id);
  } else {
    const bool excused = is_session_closed(*service, session_id) || control->closing->load();
    finish_session(*service, session_id);
    if (!result && !excused) fail_session(*service, session_id, result.error());
  }
}

}  // namespace danvelo::transport
