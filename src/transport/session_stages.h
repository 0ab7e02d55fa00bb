#pragma once
// The stages both handshake directions share once the QUIC connection exists: identity proofs,
// control hello, the second trust check, the pointer sender and a generation. Each of the two
// proof and hello stages is bounded by its own 5 s limit on the control clock.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/async.h"
#include "control/control_clock.h"
#include "control/control_hello.h"
#include "transport/session_registration.h"
#include "transport/transport_auth.h"
#include "transport/transport_service.h"

namespace danvelo::transport {

inline constexpr std::chrono::seconds kSessionStageLimit{5};
// A peer whose key is no longer trusted once the control hello is done.
inline constexpr const char* kUntrustedDeviceError = "ERR_TRANSPORT_UNTRUSTED_DEVICE";
// A dialled peer that proved a device other than the one the dial was for.
inline constexpr const char* kWrongDeviceError = "ERR_TRANSPORT_WRONG_DEVICE";

// `task` within `limit` on the control clock; none when the limit ran out first.
template <class T>
base::Task<std::optional<T>> within_limit(base::Task<T> task, std::chrono::nanoseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto clock = control::control_clock();
  auto timer = clock->sleep_until(clock->now() + limit);
  auto raced = co_await (std::move(task) || std::move(timer));
  if (raced.index() == 0) co_return std::optional<T>(std::move(std::get<0>(raced)));
  co_return std::nullopt;
}

// What an established session hands to registration and the receivers.
struct EstablishedSession {
  AuthenticatedPeer peer;
  std::shared_ptr<SessionMetrics> metrics;
  control::ControlHelloResult hello;
  std::shared_ptr<control::PointerRoute> pointer;
  std::string generation;
};

// The attempt ended without an error because the session was closed meanwhile.
struct StageCancelled {};

using StageOutcome = std::variant<EstablishedSession, std::string, StageCancelled>;

enum class HandshakeRole { Initiator, Responder };

// Runs the stages after the QUIC handshake. `closed` is asked between stages (the dialling side
// cancels when its record was closed); unset: never. With `expected_device_id`, a peer that
// proves another device is closed (code 2) with kWrongDeviceError before the control hello.
// `proven` is called once the peer's identity proof has been accepted.
base::Task<StageOutcome> run_session_stages(TransportServiceHandle service, std::shared_ptr<net::quic::Connection> connection,
                                            HandshakeRole role, std::function<bool()> closed = {},
                                            std::optional<std::string> expected_device_id = std::nullopt,
                                            std::function<void()> proven = {});

// Registration of an established session: the record becomes authenticated (or is settled by the
// tie-break), and its handles become live. The peer's key is checked once more under the
// registration lock; a trust deleted meanwhile closes the connection (code 1) and gives false.
bool register_established_session(TransportService& service, const std::string& session_id,
                                  std::shared_ptr<net::quic::Connection> connection, EstablishedSession& established);

}  // namespace danvelo::transport
