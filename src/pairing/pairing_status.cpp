#include "pairing/pairing_status.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "base/result.h"
#include "diagnostics/log.h"
#include "identity/device_id.h"

namespace danvelo::pairing {
namespace json = base::json;

namespace {

json::Value optional_text(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

// Looks the record up and applies `change`; logs the transition and emits in every case.
// `change` returns the error shown in the transition line. A record in a terminal state keeps
// it: a session the user rejected cannot be confirmed or paired afterwards. Returns whether the
// change was applied.
bool transition(PairingService& service, std::string_view session_id,
                const std::function<std::string(PairingSession&)>& change) {
  std::optional<std::string> line;
  std::optional<std::string> unproven;
  bool applied = false;
  {
    auto table = service.sessions.lock();
    if (table) {
      auto it = (*table)->find(std::string(session_id));
      if (it != (*table)->end()) {
        const auto from = it->second.state;
        unproven = unproven_source_of(it->second);
        applied = is_active_state(from);
        const std::string error = applied ? change(it->second) : it->second.error.value_or("none");
        line = fmt::format("session={} state={}->{} error={}", session_log_label(session_id), session_state_log_name(from),
                           session_state_log_name(it->second.state), error);
      }
    }
  }
  if (line) log_pairing_line(service, unproven, std::move(*line));
  emit_pairing_status(service);
  return applied;
}

std::string error_or_none(const PairingSession& s) { return s.error.value_or("none"); }

}  // namespace

json::Value to_json(const PairingSession& s) {
  json::Value v = json::Value::object();
  v["sessionId"] = s.session_id;
  v["direction"] = s.direction == PairingDirection::Incoming ? "incoming" : "outgoing";
  v["state"] = std::string(session_state_json_name(s.state));
  v["discoveryId"] = optional_text(s.discovery_id);
  v["remoteDeviceId"] = optional_text(s.remote_device_id);
  v["remoteName"] = optional_text(s.remote_name);
  v["remoteFingerprint"] = optional_text(s.remote_fingerprint);
  v["remoteDeviceCode"] = optional_text(s.remote_device_code);
  v["verificationCode"] = optional_text(s.verification_code);
  v["expiresAtMillis"] = s.expires_at_millis ? json::from_u128(*s.expires_at_millis) : json::Value(nullptr);
  v["error"] = optional_text(s.error);
  v["errorCode"] = optional_text(s.error_code);
  return v;
}

json::Value to_json(const TrustedDevice& d) {
  json::Value v = json::Value::object();
  v["deviceId"] = d.device_id;
  v["displayName"] = d.display_name;
  v["fingerprint"] = d.fingerprint;
  v["pairedAtMillis"] = json::from_u128(d.paired_at_millis);
  return v;
}

json::Value to_json(const PairingStatusView& status) {
  json::Value v = json::Value::object();
  v["listenerReady"] = status.listener_ready;
  v["listenerError"] = optional_text(status.listener_error);
  v["listenerPortInUse"] = status.listener_port_in_use ? json::Value(*status.listener_port_in_use) : json::Value(nullptr);
  v["sessions"] = json::Value::array();
  for (const auto& s : status.sessions) v["sessions"].push_back(to_json(s));
  v["trustedDevices"] = json::Value::array();
  for (const auto& d : status.trusted_devices) v["trustedDevices"].push_back(to_json(d));
  v["statusRevision"] = status.status_revision;
  return v;
}

PairingStatusView pairing_status_snapshot(PairingService& service) {
  PairingStatusView status;
  std::lock_guard order(service.snapshot_order);
  status.status_revision = ++service.status_revision;
  if (service.trusted_store) status.trusted_devices = list_trusted_devices(*service.trusted_store);
  {
    auto table = service.sessions.lock();
    if (table) {
      for (const auto& [id, s] : **table) status.sessions.push_back(s);
    }
  }
  std::stable_sort(status.sessions.begin(), status.sessions.end(),
                   [](const PairingSession& a, const PairingSession& b) { return a.created_at_millis > b.created_at_millis; });
  status.listener_error = listener_error_snapshot(service);
  status.listener_ready = service.listener_ready.load();
  if (const uint16_t port = service.listener_port_in_use.load(); port != 0 && !status.listener_ready)
    status.listener_port_in_use = port;
  return status;
}

void emit_pairing_status(PairingService& service) {
  if (!service.has_app()) return;
  service.emit_event(kPairingStatusEvent, to_json(pairing_status_snapshot(service)));
}

void mark_awaiting_confirmation(PairingService& service, std::string_view session_id, std::string peer_device_id,
                                std::string peer_name, std::string peer_fingerprint, std::string verification_code,
                                json::uint128 expires_at_millis) {
  transition(service, session_id, [&](PairingSession& s) {
    s.state = PairingSessionState::AwaitingConfirmation;
    s.remote_device_code = identity::derive_device_code(peer_fingerprint);
    s.remote_device_id = peer_device_id;
    s.remote_name = peer_name;
    s.remote_fingerprint = peer_fingerprint;
    s.verification_code = verification_code;
    s.expires_at_millis = expires_at_millis;
    s.error.reset();
    return std::string("none");
  });
}

void mark_local_confirmed(PairingService& service, std::string_view session_id) {
  transition(service, session_id, [](PairingSession& s) {
    s.state = PairingSessionState::LocalConfirmed;
    return error_or_none(s);
  });
}

bool session_is_active(PairingService& service, std::string_view session_id) {
  auto table = service.sessions.lock();
  if (!table) return false;
  auto it = (*table)->find(std::string(session_id));
  return it != (*table)->end() && is_active_state(it->second.state);
}

bool mark_paired(PairingService& service, std::string_view session_id) {
  return transition(service, session_id, [](PairingSession& s) {
    s.state = PairingSessionState::Paired;
    s.expires_at_millis.reset();
    return error_or_none(s);
  });
}

void mark_expired(PairingService& service, std::string_view session_id) {
  transition(service, session_id, [](PairingSession& s) {
    s.state = PairingSessionState::Expired;
    s.expires_at_millis.reset();
    s.error_code = "timeout";
    s.error = "配对确认已超时";
    return *s.error;
  });
}

void finish_pairing_rejected(PairingService& service, std::string_view session_id, PairingRejectCode code, std::string message) {
  transition(service, session_id, [&](PairingSession& s) {
    s.state = PairingSessionState::Rejected;
    s.expires_at_millis.reset();
    s.error_code = std::string(reject_code_text(code));
    s.error = message;
    return message;
  });
}

void finish_pairing_peer_not_saved(PairingService& service, std::string_view session_id, std::string reason) {
  transition(service, session_id, [&](PairingSession& s) {
    s.state = PairingSessionState::Rejected;
    s.expires_at_millis.reset();
    s.error_code = "peer_trust_not_saved";
    s.error = reason;
    return reason;
  });
}

void log_session_line(PairingService& service, std::string_view session_id, std::string line) {
  std::optional<std::string> unproven;
  if (auto table = service.sessions.lock()) {
    auto it = (*table)->find(std::string(session_id));
    if (it != (*table)->end()) unproven = unproven_source_of(it->second);
  }
  log_pairing_line(service, unproven, std::move(line));
}

void fail_pairing_session(PairingService& service, std::string_view session_id, std::string_view detail) {
  // A session fails once: while it is still active this is its attempt's first failure line.
  std::optional<std::string> unproven;
  bool active = false;
  if (auto table = service.sessions.lock()) {
    auto it = (*table)->find(std::string(session_id));
    if (it != (*table)->end()) {
      unproven = unproven_source_of(it->second);
      active = is_active_state(it->second.state);
    }
  }
  log_pairing_line(service, unproven, fmt::format("session={} failed detail={}", session_id, detail), active);
  transition(service, session_id, [&](PairingSession& s) {
    s.state = PairingSessionState::Failed;
    s.expires_at_millis.reset();
    s.error_code = "unknown";
    s.error = std::string(map_pairing_error_code(detail));
    return error_or_none(s);
  });
}

bool is_read_timeout_error(const PairingError& error) {
  return error.kind == PairingError::Kind::Io &&
         (error.detail == base::errno_text(ETIMEDOUT) || error.detail == base::errno_text(EAGAIN));
}

}  // namespace danvelo::pairing
