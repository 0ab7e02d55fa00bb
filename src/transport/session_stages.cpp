#include "transport/session_stages.h"

// GCC 12 pairs a coroutine frame's sized delete with the wrong allocation function here (a false report).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "control/control_session.h"
#include "control/pointer_route.h"
#include "control/pointer_sender.h"
#include "pairing/pairing_status.h"
#include "pairing/trusted_store.h"
#include "transport/peer_name.h"

namespace danvelo::transport {

base::Task<StageOutcome> run_session_stages(TransportServiceHandle service, std::shared_ptr<net::quic::Connection> connection,
                                            HandshakeRole role, std::function<bool()> closed,
                                            std::optional<std::string> expected_device_id, std::function<void()> on_proven) {
  auto is_closed = [&] { return closed && closed(); };
  if (!service->trusted_store) co_return std::string("ERR_TRUSTED_STORE_UNAVAILABLE");
  if (!service->identity) co_return std::string("ERR_IDENTITY_UNAVAILABLE: 本机身份不可用");

  EstablishedSession out;
  {
    auto auth = role == HandshakeRole::Initiator
                    ? authenticate_as_initiator(*connection, *service->identity, *service->trusted_store)
                    : authenticate_as_responder(*connection, *service->identity, *service->trusted_store);
    auto proven = co_await within_limit(std::move(auth), kSessionStageLimit);
    if (!proven) co_return std::string("ERR_TRANSPORT_AUTH_TIMEOUT");
    if (!*proven) co_return format_transport_auth_error(proven->error());
    out.peer = **proven;
  }
  if (on_proven) on_proven();
  if (expected_device_id && out.peer.device_id != *expected_device_id) {
    connection->close(kCloseSessionFailed.code, kCloseSessionFailed.reason);
    co_return std::string(kWrongDeviceError);
  }
  if (is_closed()) co_return StageCancelled{};

  out.metrics = std::make_shared<SessionMetrics>();
  {
    // A failed hello leaves its control stream here: the connection ends first (as dropping its
    // handle would end it), so the peer is not shown the stream stopped or finished before.
    // (within_limit waits for the hello to end, also when its time runs out.)
    control::HelloLeftovers leftovers;
    auto hello = role == HandshakeRole::Initiator ? control::client_control_hello(connection, out.metrics, &leftovers)
                                                  : control::server_control_hello(connection, out.metrics, &leftovers);
    auto answered = co_await within_limit(std::move(hello), kSessionStageLimit);
    if (!answered || !*answered) connection->close(0, "");
    if (!answered) co_return std::string("ERR_TRANSPORT_CONTROL_HANDSHAKE_TIMEOUT");
    if (!*answered) co_return control::format_control_error(answered->error());
    out.hello = std::move(**answered);
  }

  if (!pairing::find_trusted_device_by_key(*service->trusted_store, out.peer.public_key)) {
    connection->close(kCloseTrustRevoked.code, kCloseTrustRevoked.reason);
    co_return std::string(kUntrustedDeviceError);
  }
  if (is_closed()) co_return StageCancelled{};

  const auto agreed = out.hello.session->protocol.get();
  const bool ack_sampling = agreed && agreed->has(control::capability::kInputAppliedAck);
  out.pointer = std::make_shared<control::PointerRoute>(
      control::start_pointer_sender(service->executor, connection, out.metrics, ack_sampling));

  auto generation = new_session_generation(*service);
  if (!generation) {
    out.pointer.reset();
    co_return generation.error();
  }
  out.generation = *generation;
  co_return out;
}

bool register_established_session(TransportService& service, const std::string& session_id,
                                  std::shared_ptr<net::quic::Connection> connection, EstablishedSession& established) {
  std::lock_guard registering(service.registration);
  if (!service.trusted_store || !pairing::find_trusted_device_by_key(*service.trusted_store, established.peer.public_key)) {
    connection->close(kCloseTrustRevoked.code, kCloseTrustRevoked.reason);
    return false;
  }
  // A newer proven name goes into the record, and the pages hear of it with the record.
  if (established.peer.renamed &&
      keep_proven_name(*service.trusted_store, established.peer.public_key, established.peer.device_id, established.peer.display_name) &&
      service.pairing)
    pairing::emit_pairing_status(*service.pairing);
  PeerIdentity peer = peer_identity_of(established.peer);
  ProtocolInfo protocol{established.hello.protocol.major, established.hello.protocol.minor,
                        control::capability_names(established.hello.protocol.capabilities)};
  std::optional<PeerRuntimeCodes> runtime;
  if (established.hello.peer_runtime) {
    const auto& r = *established.hello.peer_runtime;
    runtime = PeerRuntimeCodes{r.capture_ready, r.injection_ready, static_cast<uint8_t>(r.platform),
                               static_cast<uint8_t>(r.architecture)};
  }
  SessionHandles handles{std::move(connection), established.hello.session, established.pointer, established.metrics};
  on_session_authenticated(service, session_id, established.generation, peer, std::move(protocol), runtime, std::move(handles));
  return true;
}

}  // namespace danvelo::transport
