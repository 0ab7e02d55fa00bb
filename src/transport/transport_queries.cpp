#include "transport/transport_queries.h"

#include "transport/session_registration.h"

namespace danvelo::transport {
namespace {

constexpr std::pair<uint8_t, double> kNoBoundary{255, 0.0};

bool is_authenticated(const TransportSession& r) { return r.state == TransportSessionState::Authenticated; }

std::optional<SessionHandles> copy_handles(TransportService& service, std::string_view session_id, bool& poisoned) {
  auto live = service.live.lock();
  poisoned = !live;
  if (!live) return std::nullopt;
  auto it = (*live)->find(std::string(session_id));
  if (it == (*live)->end()) return std::nullopt;
  return it->second;
}

}  // namespace

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

base::Result<asio::ip::address> find_session_peer_ip(TransportService& service, std::optional<std::string_view> key) {
  auto live = service.live.lock();
  if (!live) return base::fail("ERR_TRANSPORT_SESSION_LOCKED");
  if ((*live)->empty()) return base::fail("ERR_TRANSPORT_NO_ACTIVE_SESSION");
  auto table = service.sessions.lock();
  if (table) {
    for (const auto& [id, r] : **table) {
      if (!is_authenticated(r)) continue;
      const bool match = key ? r.remote_device_id && equals_ignoring_ascii_case(*r.remote_device_id, *key)
                             : (*live)->contains(id);
      if (!match) continue;
      if (auto ip = parse_socket_address_ip(r.remote_address)) return *ip;
    }
  }
  return base::fail("ERR_TRANSPORT_NO_PEER_IP");
}

base::Result<TransportStatus> send_session_pointer(TransportService& service, std::string_view session_id, int32_t dx,
                                                   int32_t dy) {
  if (dx == 0 && dy == 0) return build_transport_status(service);
  bool poisoned = false;
  auto handles = copy_handles(service, session_id, poisoned);
  if (poisoned) return base::fail("ERR_TRANSPORT_ACTIVE_SESSION_LOCKED");
  if (!handles) return base::fail("ERR_TRANSPORT_NO_AUTHED_SESSION");
  const auto& hooks = service.hooks();
  base::Status added = handles->pointer && hooks.accumulate_pointer_motion
                           ? hooks.accumulate_pointer_motion(*handles->pointer, dx, dy)
                           : base::fail("ERR_TRANSPORT_DATAGRAM_INVALID: ERR_TRANSPORT_POINTER_LEASE_EXPIRED");
  if (!added) return base::fail(added.error());
  handles.reset();
  return build_transport_status(service);
}

std::shared_ptr<control::PointerRoute> find_session_pointer_state(TransportService& service, std::string_view session_id) {
  bool poisoned = false;
  auto handles = copy_handles(service, session_id, poisoned);
  return handles ? handles->pointer : nullptr;
}

bool has_live_sessions(TransportService& service) {
  auto live = service.live.lock();
  return live && !(*live)->empty();
}

std::optional<TransportSession> find_session_snapshot(TransportService& service, std::string_view session_id) {
  auto table = service.sessions.lock();
  if (!table) return std::nullopt;
  auto it = (*table)->find(std::string(session_id));
  if (it == (*table)->end() || !is_authenticated(it->second)) return std::nullopt;
  return it->second;
}

std::optional<SessionCloseReason> session_close_reason(TransportService& service, std::string_view session_id) {
  auto table = service.sessions.lock();
  if (!table) return std::nullopt;
  auto it = (*table)->find(std::string(session_id));
  if (it == (*table)->end() || is_active(it->second.state)) return std::nullopt;
  return it->second.close_reason;
}

base::Status close_session_for_recovery_probe(TransportService& service, std::string_view session_id) {
  bool poisoned = false;
  auto handles = copy_handles(service, session_id, poisoned);
  if (poisoned) return base::fail("ERR_TRANSPORT_ACTIVE_SESSION_LOCKED");
  if (!handles) return base::fail("ERR_VALIDATION_NO_SESSION");
  close_connection(*handles, kCloseRecoveryProbe);
  return base::ok();
}

std::shared_ptr<const void> session_live_connection(TransportService& service, std::string_view session_id) {
  bool poisoned = false;
  auto handles = copy_handles(service, session_id, poisoned);
  if (!handles) return nullptr;
  return handles->connection;
}

std::vector<std::string> connected_peer_ids(TransportService& service) {
  std::vector<std::string> out;
  auto live = service.live.lock();
  if (!live) return out;
  auto table = service.sessions.lock();
  if (!table) return out;
  for (const auto& [id, r] : **table) {
    if (!is_authenticated(r) || !(*live)->contains(id)) continue;
    if (r.remote_device_id) out.push_back(*r.remote_device_id);
    if (r.discovery_id) out.push_back(*r.discovery_id);
  }
  return out;
}

bool find_session_handles(TransportService& service, std::string_view session_id) {
  auto live = service.live.lock();
  if (!live) return false;
  auto it = (*live)->find(std::string(session_id));
  if (it == (*live)->end() || !it->second.control) return false;
  const auto& hooks = service.hooks();
  return hooks.supports_input_lease && hooks.supports_input_lease(*it->second.control);
}

std::pair<uint8_t, double> session_control_state(TransportService& service, std::string_view session_id) {
  auto live = service.live.lock();
  if (!live) return kNoBoundary;
  auto it = (*live)->find(std::string(session_id));
  if (it == (*live)->end() || !it->second.control) return kNoBoundary;
  const auto& hooks = service.hooks();
  return hooks.take_peer_boundary ? hooks.take_peer_boundary(*it->second.control) : kNoBoundary;
}

std::optional<TransportSession> find_authenticated_session_for_device(TransportService& service, std::string_view device_id) {
  auto table = service.sessions.lock();
  if (!table) return std::nullopt;
  const TransportSession* newest = nullptr;
  for (const auto& [id, r] : **table) {
    if (!is_authenticated(r) || r.remote_device_id != device_id) continue;
    if (!newest || r.created_at_millis >= newest->created_at_millis) newest = &r;
  }
  if (!newest) return std::nullopt;
  return *newest;
}

}  // namespace danvelo::transport
