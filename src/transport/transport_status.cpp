#include "transport/transport_status.h"

#include <algorithm>

#include "transport/transport_service.h"

namespace danvelo::transport {

std::vector<TransportSession> collect_transport_sessions(TransportService& service) {
  std::vector<TransportSession> out;
  if (auto table = service.sessions.lock()) {
    out.reserve((*table)->size());
    for (const auto& [id, record] : **table) out.push_back(record);
  }
  return out;
}

TransportMetrics live_metrics(const TransportService& service, const SessionHandles& h) {
  const auto& hooks = service.hooks();
  uint64_t rtt = h.connection ? saturating_micros(h.connection->rtt()) : 0;
  std::pair<uint64_t, uint64_t> depths{0, 0};
  if (h.control && hooks.control_queue_depths) depths = hooks.control_queue_depths(*h.control);
  bool pending = h.pointer && hooks.pointer_pending && hooks.pointer_pending(*h.pointer);
  if (!h.metrics) {
    SessionMetrics empty;
    return snapshot_metrics(empty, rtt, depths.first, depths.second, pending);
  }
  return snapshot_metrics(*h.metrics, rtt, depths.first, depths.second, pending);
}

namespace {

// Fills what only the live session knows: the edge a controller's pointer entered through, and
// the figures when `with_metrics`; newest session first.
void fill_live_fields(TransportService& service, std::vector<TransportSession>& sessions, bool with_metrics) {
  if (auto live = service.live.lock()) {
    const auto& hooks = service.hooks();
    for (auto& record : sessions) {
      auto it = (*live)->find(record.session_id);
      if (it == (*live)->end()) continue;
      const SessionHandles& h = it->second;
      if (with_metrics) record.metrics = live_metrics(service, h);
      uint8_t edge = h.control && hooks.controller_edge_code ? hooks.controller_edge_code(*h.control) : 0;
      record.controller_edge.reset();
      if (edge >= 1 && edge <= 4) record.controller_edge = static_cast<sharing::EdgeDirection>(edge - 1);
    }
  }
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const TransportSession& a, const TransportSession& b) { return a.created_at_millis > b.created_at_millis; });
}

}  // namespace

std::vector<TransportSession> collect_sessions_with_controller_edges(TransportService& service) {
  auto sessions = collect_transport_sessions(service);
  fill_live_fields(service, sessions, false);
  return sessions;
}

TransportStatus build_transport_status(TransportService& service) {
  TransportStatus status;
  status.sessions = collect_transport_sessions(service);
  fill_live_fields(service, status.sessions, true);
  if (auto slot = service.endpoint_slot.lock()) status.endpoint_ready = (*slot)->has_value() && (**slot)->endpoint != nullptr;
  status.endpoint_error = endpoint_error_snapshot(service);
  status.udp_port = service.options.port;
  status.ports_in_use = ports_in_use_snapshot(service);
  return status;
}

base::json::Value transport_status_json(const TransportStatus& status) {
  using base::json::Value;
  Value v = Value::object();
  v["endpointReady"] = status.endpoint_ready;
  v["endpointError"] = status.endpoint_error ? Value(*status.endpoint_error) : Value(nullptr);
  v["udpPort"] = status.udp_port;
  Value sessions = Value::array();
  for (const auto& s : status.sessions) sessions.push_back(transport_session_json(s));
  v["sessions"] = std::move(sessions);
  Value ports = Value::array();
  for (uint16_t port : status.ports_in_use) ports.push_back(port);
  v["portsInUse"] = std::move(ports);
  return v;
}

void emit_transport_status(TransportService& service) {
  if (!service.app) return;
  auto payload = transport_status_json(build_transport_status(service));
  (void)service.app->events().emit(kStatusEvent, payload);
}

void publish_transport_status(TransportService& service) {
  emit_transport_status(service);
  service.status_changed->notify_all();
}

}  // namespace danvelo::transport
