#include "transport/session_record.h"

#include <array>
#include <mutex>

#include "identity/device_id.h"

namespace danvelo::transport {
namespace {

constexpr std::array<std::string_view, 5> kStateJson{"connecting", "authenticating", "authenticated", "closed", "failed"};
constexpr std::array<std::string_view, 5> kStateLog{"Connecting", "Authenticating", "Authenticated", "Closed", "Failed"};
constexpr std::array<std::string_view, 7> kReasonJson{"user_disconnect",   "remote_user_disconnect", "preempted",
                                                      "trust_revoked",     "transport_error",        "heartbeat_timeout",
                                                      "system_sleep"};
constexpr std::array<std::string_view, 7> kReasonLog{"UserDisconnect", "RemoteUserDisconnect", "Preempted", "TrustRevoked",
                                                     "TransportError", "HeartbeatTimeout",     "SystemSleep"};

template <class T>
base::json::Value optional_text(const std::optional<T>& v) {
  return v ? base::json::Value(*v) : base::json::Value(nullptr);
}

// The device code of `fingerprint`, hashed once for the fingerprint asked last: the status
// ticker shows the same sessions every second.
std::string device_code_of(const std::string& fingerprint) {
  static std::mutex mu;
  static std::string last_fingerprint, last_code;
  std::lock_guard lk(mu);
  if (last_code.empty() || fingerprint != last_fingerprint) {
    last_code = identity::derive_device_code(fingerprint);
    last_fingerprint = fingerprint;
  }
  return last_code;
}

}  // namespace

std::string_view state_json_name(TransportSessionState s) { return kStateJson.at(static_cast<size_t>(s)); }
std::string_view state_log_name(TransportSessionState s) { return kStateLog.at(static_cast<size_t>(s)); }
std::string_view direction_json_name(TransportDirection d) { return d == TransportDirection::Incoming ? "incoming" : "outgoing"; }
std::string_view direction_log_name(TransportDirection d) { return d == TransportDirection::Incoming ? "Incoming" : "Outgoing"; }
std::string_view close_reason_json_name(SessionCloseReason r) { return kReasonJson.at(static_cast<size_t>(r)); }
std::string_view close_reason_log_name(SessionCloseReason r) { return kReasonLog.at(static_cast<size_t>(r)); }

std::string close_reason_debug(const std::optional<SessionCloseReason>& r) {
  if (!r) return "None";
  return "Some(" + std::string(close_reason_log_name(*r)) + ")";
}

base::json::Value transport_session_json(const TransportSession& s) {
  using base::json::Value;
  Value v = Value::object();
  v["sessionId"] = s.session_id;
  v["discoveryId"] = optional_text(s.discovery_id);
  v["generation"] = optional_text(s.generation);
  v["direction"] = std::string(direction_json_name(s.direction));
  v["state"] = std::string(state_json_name(s.state));
  v["remoteAddress"] = s.remote_address;
  v["remoteDeviceId"] = optional_text(s.remote_device_id);
  v["remoteName"] = optional_text(s.remote_name);
  v["remoteFingerprint"] = optional_text(s.remote_fingerprint);
  // The peer's device code, from the fingerprint it proved.
  v["remoteDeviceCode"] = s.remote_fingerprint ? Value(device_code_of(*s.remote_fingerprint)) : Value(nullptr);
  v["remotePlatform"] = optional_text(s.remote_platform);
  v["error"] = optional_text(s.error);
  v["closeReason"] = s.close_reason ? Value(std::string(close_reason_json_name(*s.close_reason))) : Value(nullptr);
  if (s.protocol) {
    Value p = Value::object();
    p["major"] = s.protocol->major;
    p["minor"] = s.protocol->minor;
    p["capabilities"] = s.protocol->capabilities;
    v["protocol"] = std::move(p);
  } else {
    v["protocol"] = nullptr;
  }
  if (s.remote_runtime) {
    Value r = Value::object();
    r["platform"] = s.remote_runtime->platform;
    r["architecture"] = s.remote_runtime->architecture;
    r["captureReady"] = s.remote_runtime->capture_ready;
    r["injectionReady"] = s.remote_runtime->injection_ready;
    v["remoteRuntime"] = std::move(r);
  } else {
    v["remoteRuntime"] = nullptr;
  }
  v["metrics"] = s.metrics ? transport_metrics_json(*s.metrics) : Value(nullptr);
  v["controllerEdge"] = s.controller_edge ? Value(sharing::edge_direction_name(*s.controller_edge)) : Value(nullptr);
  v["createdAtMillis"] = s.created_at_millis;
  return v;
}

std::string session_label(std::string_view id) { return std::string(id.substr(0, 8)); }

}  // namespace danvelo::transport
