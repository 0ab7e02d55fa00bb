#include "transport/outgoing_session.h"

#include <fmt/format.h>

#include "control/control_clock.h"
#include "control/control_session.h"
#include "diagnostics/log.h"
#include "transport/session_receivers.h"
#include "transport/session_registration.h"
#include "transport/session_stages.h"
#include "transport/transport_endpoint.h"

namespace danvelo::transport {
namespace {

void log(std::string message) { diagnostics::log_line(kTransportLogTarget, std::move(message)); }

std::string cut8(std::string_view text) { return std::string(text.substr(0, 8)); }

// How one attempt ended: without an error (normal end, cancel) or with one.
using AttemptResult = std::optional<std::string>;

base::Task<AttemptResult> run_attempt(const std::string& session_id, const std::string& remote_address,
                                      const TransportServiceHandle& service, const std::shared_ptr<net::quic::Endpoint>& endpoint,
                                      const std::string& server_name) {
  const std::string id8 = session_label(session_id);
  auto dial = endpoint->connect(remote_address, server_name);
  auto dialled = co_await std::move(dial);
  if (!dialled) co_return "ERR_TRANSPORT_CONNECT: " + dialled.error();
  std::shared_ptr<net::quic::Connection> connection = *dialled;
  auto cancel = [&]() -> AttemptResult {
    connection->close(kCloseReconnectCancelled.code, kCloseReconnectCancelled.reason);
    return std::nullopt;
  };
  if (is_session_closed(*service, session_id)) co_return cancel();
  mark_session_authenticating(*service, session_id);

  auto closed = [&] { return is_session_closed(*service, session_id); };
  auto stages = run_session_stages(service, connection, HandshakeRole::Initiator, closed);
  auto outcome = co_await std::move(stages);
  if (std::holds_alternative<StageCancelled>(outcome)) co_return cancel();
  if (auto* error = std::get_if<std::string>(&outcome)) co_return *error;

  auto& established = std::get<EstablishedSession>(outcome);
  auto control = established.hello.session;
  auto metrics = established.metrics;
  auto recv = std::move(established.hello.recv);
  const std::string peer_device_id = established.peer.device_id;
  PeerIdentity peer{established.peer.device_id, established.peer.display_name, established.peer.fingerprint};
  register_established_session(*service, session_id, connection, established);
  established = {};

  auto receivers = start_session_receivers(std::move(recv), service, control, connection, metrics, std::move(peer));
  auto result = co_await std::move(receivers);
  log(fmt::format("event=receivers_stopped session={} direction=Outgoing result={}", id8, result ? std::string("ok") : result.error()));
  if (control->trust_revoked->load()) apply_peer_trust_revocation(*service, peer_device_id);

  if (control->remote_disconnected->load() || (!result && result.error().find(kUserDisconnectMarker) != std::string::npos)) {
    mark_session_remote_disconnected(*service, session_id);
    finish_session(*service, session_id);
    co_return std::nullopt;
  }
  if (is_session_closed(*service, session_id) || control->closing->load() || result) {
    finish_session(*service, session_id);
    co_return std::nullopt;
  }
  drop_session_handles(*service, session_id);
  co_return result.error();
}

}  // namespace

bool is_retryable_session_error(std::string_view error, uint32_t retries_used, bool session_closed) {
  if (retries_used >= kMaxRetries || session_closed) return false;
  for (auto marker : kFatalSessionMarkers)
    if (error.find(marker) != std::string_view::npos) return false;
  return true;
}

base::Result<TransportStatus> connect_transport_endpoint(TransportServiceHandle service, std::string_view endpoint_text,
                                                         std::string_view discovery_id) {
  bool in_progress = false;
  if (auto table = service->sessions.lock()) {
    for (const auto& [id, r] : **table)
      in_progress = in_progress || (r.direction == TransportDirection::Outgoing && r.discovery_id &&
                                    *r.discovery_id == discovery_id && is_active(r.state));
  }
  if (in_progress) {
    log(fmt::format("event=connect_reused discovery={} reason=active_outgoing_session_exists", cut8(discovery_id)));
    return build_transport_status(*service);
  }
  auto ip = parse_socket_address_ip(endpoint_text);
  if (!ip) return base::fail("ERR_TRANSPORT_INVALID_ENDPOINT");
  if (!is_transport_lan_address(*ip)) return base::fail("ERR_TRANSPORT_LAN_ONLY");
  if (has_authenticated_session_for_ip(*service, *ip)) {
    log(fmt::format("event=connect_reused ip={} reason=authenticated_session_already_exists", ip->to_string()));
    return build_transport_status(*service);
  }
  log(fmt::format("event=connect_requested discovery={} remote={}", cut8(discovery_id), endpoint_text));

  std::shared_ptr<net::quic::Endpoint> endpoint;
  std::string server_name;
  {
    auto slot = service->endpoint_slot.lock();
    if (!slot) return base::fail("ERR_TRANSPORT_ENDPOINT_LOCKED");
    if (!**slot) {
      std::optional<std::string> error;
      if (auto e = service->endpoint_error.lock()) error = **e;
      return base::fail(error.value_or("ERR_TRANSPORT_ENDPOINT_NOT_READY"));
    }
    endpoint = (**slot)->endpoint;
    server_name = (**slot)->client.server_name.empty() ? std::string(kTransportServerName) : (**slot)->client.server_name;
  }
  auto id = create_transport_session(*service, TransportDirection::Outgoing, std::string(endpoint_text), std::string(discovery_id));
  if (!id) return base::fail(id.error());
  // Taken before the loop starts, so the new record is always answered as connecting.
  auto status = build_transport_status(*service);
  asio::co_spawn(service->executor, outgoing_connect_loop(*id, std::string(endpoint_text), service, endpoint, server_name),
                 asio::detached);
  return status;
}

base::Task<void> outgoing_connect_loop(std::string session_id, std::string remote_address, TransportServiceHandle service,
                                       std::shared_ptr<net::quic::Endpoint> endpoint, std::string server_name) {
  const std::string id8 = session_label(session_id);
  const auto ip = parse_socket_address_ip(remote_address);
  auto peer_connected = [&] { return ip && has_authenticated_session_for_ip(*service, *ip); };
  uint32_t retries = 0;
  for (;;) {
    if (peer_connected()) {
      log(fmt::format("event=abort_outgoing_peer_already_connected session={} ip={}", id8, ip->to_string()));
      mark_outgoing_cancelled(*service, session_id);
      co_return;
    }
    log(fmt::format("event=outgoing_attempt session={} attempt={} remote={}", id8, retries + 1, remote_address));
    auto attempt = run_attempt(session_id, remote_address, service, endpoint, server_name);
    auto error = co_await std::move(attempt);
    if (!error) {
      log("event=outgoing_finished session=" + id8);
      co_return;
    }
    const bool closed = is_session_closed(*service, session_id);
    if (!is_retryable_session_error(*error, retries, closed)) {
      log(fmt::format("event=outgoing_failed session={} retries={} error={}", id8, retries, *error));
      fail_session(*service, session_id, *error);
      co_return;
    }
    const auto delay = kRetryDelays[retries];
    ++retries;
    log(fmt::format("event=session_retry session={} retry={} delay_ms={} error={}", id8, retries, delay.count(), *error));
    drop_session_handles(*service, session_id);
    mark_session_reconnecting(*service, session_id, retries, delay, *error);
    auto clock = control::control_clock();
    auto sleep = clock->sleep_until(clock->now() + delay);
    if (!co_await std::move(sleep)) co_return;
    if (is_session_closed(*service, session_id)) co_return;
    if (peer_connected()) {
      log(fmt::format("event=abort_outgoing_retry_peer_already_connected session={} ip={}", id8, ip->to_string()));
      mark_outgoing_cancelled(*service, session_id);
      co_return;
    }
  }
}

}  // namespace danvelo::transport
