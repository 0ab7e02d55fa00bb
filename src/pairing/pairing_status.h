#pragma once
// What the front end sees of pairing, and the transitions that move a session between states.
// Every transition emits "pairing-status-changed" with the whole status; none leaves a
// terminal state (paired, rejected, failed, expired).
#include <vector>

#include "base/json.h"
#include "pairing/pairing_service.h"

namespace danvelo::pairing {

inline constexpr const char* kPairingStatusEvent = "pairing-status-changed";

struct PairingStatusView {
  // Rises with every snapshot: commands answer on several workers and events are emitted besides,
  // so an older snapshot can reach the page after a newer one.
  uint64_t status_revision = 0;
  bool listener_ready = false;
  std::optional<std::string> listener_error;
  std::optional<uint16_t> listener_port_in_use;  // the pairing port while another socket holds it
  std::vector<PairingSession> sessions;  // newest first
  std::vector<TrustedDevice> trusted_devices;
};

base::json::Value to_json(const PairingSession& session);
base::json::Value to_json(const TrustedDevice& device);
base::json::Value to_json(const PairingStatusView& status);

PairingStatusView pairing_status_snapshot(PairingService& service);
void emit_pairing_status(PairingService& service);

void mark_awaiting_confirmation(PairingService& service, std::string_view session_id, std::string peer_device_id,
                                std::string peer_name, std::string peer_fingerprint, std::string verification_code,
                                base::json::uint128 expires_at_millis);
void mark_local_confirmed(PairingService& service, std::string_view session_id);
// Whether the paired state was applied: a session that reached a terminal state meanwhile
// keeps it.
bool mark_paired(PairingService& service, std::string_view session_id);
// Whether the record exists and is active.
bool session_is_active(PairingService& service, std::string_view session_id);
void mark_expired(PairingService& service, std::string_view session_id);
void finish_pairing_rejected(PairingService& service, std::string_view session_id, PairingRejectCode code, std::string message);
void fail_pairing_session(PairingService& service, std::string_view session_id, std::string_view detail);
// Rejected because the peer could not store the trust: error code "peer_trust_not_saved", the
// peer's reason as the error.
void finish_pairing_peer_not_saved(PairingService& service, std::string_view session_id, std::string reason);
// Logs a line about the session; while it is an incoming one that has not shown a verified
// identity, within the limits of its source address.
void log_session_line(PairingService& service, std::string_view session_id, std::string line);

// The Io texts of an expired read timeout (timed out, would block).
bool is_read_timeout_error(const PairingError& error);

}  // namespace danvelo::pairing
