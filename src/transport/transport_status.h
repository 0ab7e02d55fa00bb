#pragma once
// TransportStatus: the endpoint's readiness and every session record, newest first, with fresh
// metrics for live sessions. Built anew on every call; never fails.
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "transport/session_record.h"

namespace danvelo::transport {

class TransportService;

struct TransportStatus {
  bool endpoint_ready = false;
  std::optional<std::string> endpoint_error;
  uint16_t udp_port = 24816;
  std::vector<TransportSession> sessions;
  std::vector<uint16_t> ports_in_use;  // this computer's UDP ports another program holds
  bool operator==(const TransportStatus&) const = default;
};

// A deep copy of every record; empty when the session table's lock is poisoned.
std::vector<TransportSession> collect_transport_sessions(TransportService& service);
// The same records, each live session's `controller_edge` filled in (no metrics).
std::vector<TransportSession> collect_sessions_with_controller_edges(TransportService& service);
TransportStatus build_transport_status(TransportService& service);
base::json::Value transport_status_json(const TransportStatus& status);
// Builds the status and emits "transport-status-changed" with it; a failed emission is ignored.
// `publish` follows a change of the sessions or endpoints and also wakes `status_changed`;
// `emit` only refreshes the figures (the ticker).
void publish_transport_status(TransportService& service);
void emit_transport_status(TransportService& service);

// The fresh metrics of one live session.
TransportMetrics live_metrics(const TransportService& service, const SessionHandles& handles);

}  // namespace danvelo::transport
