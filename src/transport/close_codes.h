#pragma once
// Application close codes and reasons of transport connections. Every close of a peer connection
// or of the endpoint uses one of these rows; the reason bytes are part of the wire contract.
#include <cstdint>
#include <string_view>

namespace danvelo::transport {

struct CloseCode {
  uint64_t code;
  std::string_view reason;
};

inline constexpr CloseCode kCloseReconnectCancelled{0, "reconnect cancelled"};
inline constexpr CloseCode kCloseReceiverStopped{0, "session receiver stopped"};
inline constexpr CloseCode kCloseReplaced{0, "replaced by new session"};
inline constexpr CloseCode kCloseApplicationShutdown{0, "application shutdown"};
inline constexpr CloseCode kCloseTrustRevoked{1, "trust revoked"};
inline constexpr CloseCode kCloseSessionFailed{2, "session failed"};
inline constexpr CloseCode kCloseHeartbeatTimeout{4, "heartbeat timeout"};
inline constexpr CloseCode kClosePointerReceiverFailed{5, "pointer receiver failed"};
inline constexpr CloseCode kCloseHeartbeatFailed{6, "heartbeat failed"};
inline constexpr CloseCode kCloseRecoveryProbe{7, "recovery probe"};
inline constexpr CloseCode kCloseKeepLocalOutgoing{8, "keep local outgoing controller"};
inline constexpr CloseCode kCloseKeepEstablishedIncoming{8, "keep established incoming controller"};
inline constexpr CloseCode kCloseUserDisconnect{100, "user_disconnect"};

// A session whose close reason contains this text was ended by the remote user.
inline constexpr std::string_view kUserDisconnectMarker = "user_disconnect";

}  // namespace danvelo::transport
