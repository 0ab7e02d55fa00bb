#include "transport/incoming_session.h"

#include <fmt/format.h>

#include "control/control_session.h"
#include "diagnostics/log.h"
#include "transport/session_receivers.h"
#include "transport/session_stages.h"

namespace danvelo::transport {

base::Task<void> run_incoming_session(TransportServiceHandle service, std::string session_id,
                                      std::unique_ptr<net::quic::Incoming> attempt) {
  const std::string id8 = session_label(session_id);
  diagnostics::log_line(kTransportLogTarget, "event=incoming_handshake_start session=" + id8);

  std::shared_ptr<net::quic::Connection> connection;
  {
    auto accept = attempt->accept();
    auto accepted = co_await within_limit(std::move(accept), kSessionStageLimit);
    attempt.reset();
    if (!accepted) {
      fail_session(*service, session_id, "ERR_TRANSPORT_TLS_TIMEOUT");
      co_return;
    }
    if (!*accepted) {
      fail_session(*service, session_id, "ERR_TRANSPORT_TLS_FAILED: " + accepted->error());
      co_return;
    }
    connection = **accepted;
  }
  mark_session_authenticating(*service, session_id);

  auto stages = run_session_stages(service, connection, HandshakeRole::Responder);
  auto outcome = co_await std::move(stages);
  if (auto* error = std::get_if<std::string>(&outcome)) {
    connection.reset();
    fail_session(*service, session_id, *error);
    co_return;
  }
  auto& established = std::get<EstablishedSession>(outcome);
  auto control = established.hello.session;
  auto metrics = established.metrics;
  auto recv = std::move(established.hello.recv);
  const std::string peer_device_id = established.peer.device_id;
  PeerIdentity peer{established.peer.device_id, established.peer.display_name, established.peer.fingerprint};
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
