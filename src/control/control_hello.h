#pragma once
// The control hello: the dialler opens the control stream and offers protocol 1.6 with every
// capability; the acceptor answers with the agreed minor and mask; with `peer_runtime_summary`
// agreed both sides then exchange runtime summaries (dialler first). The stream stays open as
// the session's control stream.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/control_codec.h"
#include "control/control_session.h"

namespace danvelo::control {

inline constexpr uint16_t kProtocolMajor = 1;
inline constexpr uint16_t kProtocolMinor = 6;

// What this program says about itself: always windows, x86_64, capture and injection ready.
PeerRuntimeSummary own_runtime_summary();

struct ControlHelloResult {
  std::unique_ptr<net::quic::RecvStream> recv;
  std::shared_ptr<ControlSession> session;
  NegotiatedProtocol protocol;
  std::optional<PeerRuntimeSummary> peer_runtime;
};

// What a failed hello leaves of the control stream when the caller asks to keep it: the caller
// then closes the connection before it releases them, so the peer sees the close and not the
// stream stopped or finished on its own.
struct HelloLeftovers {
  std::unique_ptr<net::quic::RecvStream> recv;
  std::unique_ptr<net::quic::SendStream> send;
  std::shared_ptr<ControlSession> session;  // holds the send half once created
};

base::Task<ControlResult<ControlHelloResult>> client_control_hello(std::shared_ptr<net::quic::Connection> connection,
                                                                   std::shared_ptr<transport::SessionMetrics> metrics,
                                                                   HelloLeftovers* keep = nullptr);
base::Task<ControlResult<ControlHelloResult>> server_control_hello(std::shared_ptr<net::quic::Connection> connection,
                                                                   std::shared_ptr<transport::SessionMetrics> metrics,
                                                                   HelloLeftovers* keep = nullptr);

ControlResult<> check_hello_ack(const msg::Hello& own, const msg::HelloAck& ack);
ControlResult<> store_negotiated_protocol(ControlSession& session, const NegotiatedProtocol& protocol);
uint8_t peer_runtime_platform(ControlSession& session);
void store_peer_runtime_platform(ControlSession& session, uint8_t platform);

// Names of the set bits 0..8 in bit order ("reliable_input", ...).
std::vector<std::string> capability_names(uint64_t mask);

}  // namespace danvelo::control
