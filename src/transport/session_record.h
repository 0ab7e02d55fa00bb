#pragma once
// The session record the front end sees, its three enumerations, and the handles of a live session.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "net/quic/quic.h"
#include "sharing/geometry.h"
#include "transport/control_types.h"
#include "transport/session_metrics.h"

namespace danvelo::transport {

enum class TransportSessionState : uint8_t { Connecting = 0, Authenticating = 1, Authenticated = 2, Closed = 3, Failed = 4 };
enum class TransportDirection : uint8_t { Incoming = 0, Outgoing = 1 };
enum class SessionCloseReason : uint8_t {
  UserDisconnect = 0,
  RemoteUserDisconnect = 1,
  Preempted = 2,
  TrustRevoked = 3,
  TransportError = 4,
  HeartbeatTimeout = 5,
  SystemSleep = 6,
};

// Connecting, authenticating and authenticated records are active; closed and failed ones ended.
inline bool is_active(TransportSessionState s) { return static_cast<uint8_t>(s) <= 2; }

std::string_view state_json_name(TransportSessionState s);  // "connecting"
std::string_view state_log_name(TransportSessionState s);   // "Connecting"
std::string_view direction_json_name(TransportDirection d); // "incoming"
std::string_view direction_log_name(TransportDirection d);  // "Incoming"
std::string_view close_reason_json_name(SessionCloseReason r);  // "user_disconnect"
std::string_view close_reason_log_name(SessionCloseReason r);   // "UserDisconnect"
// "None" or "Some(UserDisconnect)".
std::string close_reason_debug(const std::optional<SessionCloseReason>& r);

struct ProtocolInfo {
  uint16_t major = 0;
  uint16_t minor = 0;
  std::vector<std::string> capabilities;
  bool operator==(const ProtocolInfo&) const = default;
};

struct RemoteRuntime {
  std::string platform;      // "windows", "macos", "linux", "other"
  std::string architecture;  // "x86_64", "aarch64", "x86", "arm", "other"
  bool capture_ready = false;
  bool injection_ready = false;
  bool operator==(const RemoteRuntime&) const = default;
};

// One record of the session table; the fields in the order of its JSON keys.
struct TransportSession {
  std::string session_id;
  std::optional<std::string> discovery_id;
  std::optional<std::string> generation;
  TransportDirection direction = TransportDirection::Incoming;
  TransportSessionState state = TransportSessionState::Connecting;
  std::string remote_address;
  std::optional<std::string> remote_device_id;
  std::optional<std::string> remote_name;
  std::optional<std::string> remote_fingerprint;
  // The system the peer proved it runs ("windows", "macos", "linux"); the runtime summary names
  // the input semantics it speaks instead.
  std::optional<std::string> remote_platform;
  std::optional<std::string> error;
  std::optional<SessionCloseReason> close_reason;
  std::optional<ProtocolInfo> protocol;
  std::optional<RemoteRuntime> remote_runtime;
  std::optional<TransportMetrics> metrics;
  std::optional<sharing::EdgeDirection> controller_edge;
  uint64_t created_at_millis = 0;
  bool operator==(const TransportSession&) const = default;
};

// Every key always present; absent optionals written as null.
base::json::Value transport_session_json(const TransportSession& s);

// The four handles of a live session, cloned cheaply and released together.
struct SessionHandles {
  std::shared_ptr<net::quic::Connection> connection;
  std::shared_ptr<control::ControlSession> control;
  std::shared_ptr<control::PointerRoute> pointer;
  std::shared_ptr<SessionMetrics> metrics;
};

// A session in log lines: the first 8 characters of its id (the whole id when shorter).
std::string session_label(std::string_view id);

}  // namespace danvelo::transport
