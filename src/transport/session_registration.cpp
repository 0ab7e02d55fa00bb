#include "transport/session_registration.h"

#include <fmt/format.h>

#include <charconv>
#include <set>

#include "control/control_clock.h"
#include "control/control_session.h"
#include "control/heartbeat.h"
#include "diagnostics/log.h"
#include "pairing/pairing_operations.h"
#include "transport/transport_status.h"

namespace danvelo::transport {
namespace {

void log(std::string message) { diagnostics::log_line(kTransportLogTarget, std::move(message)); }

std::string peer_label(std::string_view device_id) { return std::string(device_id.substr(0, 8)); }

struct OtherSession {
  std::string id;
  TransportDirection direction;
  TransportSessionState state;
};

// Every other record of the peer whose state passes `keep`.
template <class Keep>
std::vector<OtherSession> list_others(TransportService& service, const std::string& session_id, const std::string& device_id,
                                      Keep keep) {
  std::vector<OtherSession> out;
  if (auto table = service.sessions.lock())
    for (const auto& [id, r] : **table)
      if (id != session_id && r.remote_device_id == device_id && keep(r.state)) out.push_back({id, r.direction, r.state});
  return out;
}

// A session whose peer has been silent past the heartbeat's limit (this side slept, or the link
// went), now or before the frames that waited out the silence arrived: it is on its way out and
// keeps no place from a fresh session of the same device.
bool is_silent(TransportService& service, const std::string& session_id) {
  std::shared_ptr<control::ControlSession> control;
  if (auto live = service.live.lock()) {
    auto it = (*live)->find(session_id);
    if (it != (*live)->end()) control = it->second.control;
  }
  if (!control) return false;
  if (control->lapsed && control->lapsed->load()) return true;
  if (!control->last_received) return false;
  auto g = control->last_received->lock();
  return g && control::control_clock()->now() - **g > control::kHeartbeatSilenceLimit;
}

// The loser of a crossing: closed with code 8, preempted, and the error of its direction.
void close_tie_break_loser(TransportService& service, const std::string& session_id, TransportDirection direction,
                           const std::string& device_id) {
  const bool incoming = direction == TransportDirection::Incoming;
  if (incoming)
    log(fmt::format("event=tie_break_reject_incoming session={} peer={} reason=keep_local_outgoing", session_label(session_id),
                    peer_label(device_id)));
  else
    log(fmt::format("event=tie_break_reject_outgoing session={} peer={} reason=keep_established_incoming",
                    session_label(session_id), peer_label(device_id)));
  const CloseCode& code = incoming ? kCloseKeepLocalOutgoing : kCloseKeepEstablishedIncoming;
  const char* error = incoming ? "ERR_TRANSPORT_REVERSE_BLOCKED" : "ERR_TRANSPORT_OUTGOING_SUPERSEDED";
  if (auto handles = take_session_handles(service, session_id)) close_connection(*handles, code);
  change_session(service, session_id, [&](TransportSession& r) {
    r.state = TransportSessionState::Closed;
    r.close_reason = SessionCloseReason::Preempted;
    r.error = error;
  });
}

}  // namespace

PeerIdentity peer_identity_of(const AuthenticatedPeer& p) { return {p.device_id, p.display_name, p.fingerprint, p.platform}; }

RemoteRuntime remote_runtime_from_codes(const PeerRuntimeCodes& codes) {
  static constexpr const char* kPlatforms[] = {"windows", "macos", "linux", "other"};
  static constexpr const char* kArchitectures[] = {"x86_64", "aarch64", "x86", "arm", "other"};
  RemoteRuntime r;
  r.platform = kPlatforms[std::min<size_t>(codes.platform, 3)];
  r.architecture = kArchitectures[std::min<size_t>(codes.architecture, 4)];
  r.capture_ready = codes.capture_ready;
  r.injection_ready = codes.injection_ready;
  return r;
}

TransportDirection preferred_direction(std::string_view local_device_id, std::string_view peer_device_id) {
  return local_device_id < peer_device_id ? TransportDirection::Outgoing : TransportDirection::Incoming;
}

void on_session_authenticated(TransportService& service, const std::string& session_id, std::string generation,
                              const PeerIdentity& peer, ProtocolInfo protocol, std::optional<PeerRuntimeCodes> runtime,
                              SessionHandles handles) {
  const auto& hooks = service.hooks();
  // 1. Seed the metrics.
  if (handles.metrics) {
    if (handles.connection) record_rtt_sample(*handles.metrics, saturating_micros(handles.connection->rtt()));
    if (handles.control && hooks.control_queue_depths) {
      auto [high, reliable] = hooks.control_queue_depths(*handles.control);
      raise_peak(handles.metrics->high_priority_queue_peak, high);
      raise_peak(handles.metrics->reliable_input_queue_peak, reliable);
    }
  }
  // 2. Register the handles.
  if (auto live = service.live.lock()) (**live).insert_or_assign(session_id, handles);
  service.live_added.notify_all();
  // 3, 4. The clipboard is offered again; the shared files go to the new peer.
  if (hooks.reset_clipboard_echo_state) hooks.reset_clipboard_echo_state(peer.device_id);
  if (hooks.announce_shared_files && handles.control) hooks.announce_shared_files(handles.control);
  // 5.
  std::optional<RemoteRuntime> remote_runtime;
  if (runtime) remote_runtime = remote_runtime_from_codes(*runtime);
  log(fmt::format("event=session_authenticated session={} peer={} protocol={}.{} remote_platform={} capture_ready={} "
                  "injection_ready={}",
                  session_label(session_id), peer_label(peer.device_id), protocol.major, protocol.minor,
                  remote_runtime ? remote_runtime->platform : "unknown", runtime && runtime->capture_ready,
                  runtime && runtime->injection_ready));
  // 6. This session's direction; a record no longer in the table counts as outgoing.
  TransportDirection direction = TransportDirection::Outgoing;
  if (auto table = service.sessions.lock()) {
    auto it = (*table)->find(session_id);
    if (it != (*table)->end()) direction = it->second.direction;
  }
  const TransportDirection kept = preferred_direction(service.local_device_id, peer.device_id);
  const bool preferred = direction == kept;

  // 7, 8. A crossing session of the peer that is already registered: the one of the kept
  // direction wins on both computers, whichever registered first.
  auto crossing = list_others(service, session_id, peer.device_id,
                              [](TransportSessionState s) { return s == TransportSessionState::Authenticated; });
  std::erase_if(crossing, [&](const OtherSession& o) { return o.direction == direction; });
  // A silent one wins nothing: the supersession below replaces it.
  std::set<std::string> silent;
  for (const auto& o : crossing)
    if (is_silent(service, o.id)) silent.insert(o.id);
  std::erase_if(crossing, [&](const OtherSession& o) { return silent.contains(o.id); });
  if (!crossing.empty()) {
    if (!preferred) {
      close_tie_break_loser(service, session_id, direction, peer.device_id);
      return;
    }
    for (const auto& other : crossing) close_tie_break_loser(service, other.id, other.direction, peer.device_id);
  }

  // 9. Supersession of the peer's other active sessions. A session of the kept direction that is
  // still being set up is left alone when this one is not of that direction: it wins once it
  // registers, so both computers end with the same connection.
  auto stale = list_others(service, session_id, peer.device_id, [](TransportSessionState s) { return is_active(s); });
  for (const auto& old : stale) {
    const bool old_silent = silent.contains(old.id) || (old.state == TransportSessionState::Authenticated && is_silent(service, old.id));
    if (!preferred && old.direction == kept && !old_silent) continue;
    log(fmt::format("event=close_stale_session old_session={} new_session={} peer={}{}", session_label(old.id),
                    session_label(session_id), peer_label(peer.device_id), old_silent ? " reason=peer_silent" : ""));
    if (auto old_handles = take_session_handles(service, old.id)) close_connection(*old_handles, kCloseReplaced);
    change_session(service, old.id, [](TransportSession& r) {
      r.state = TransportSessionState::Closed;
      r.error = "ERR_TRANSPORT_SESSION_SUPERSEDED";
    });
  }

  // The cap on authenticated sessions; the peer's own older ones were superseded above.
  size_t proven_others = 0;
  if (auto table = service.sessions.lock()) {
    proven_others = proven_session_count(**table);
    auto it = (*table)->find(session_id);
    if (it != (*table)->end() && it->second.state == TransportSessionState::Authenticated) --proven_others;
  }
  if (proven_others >= kMaxActiveSessions) {
    close_connection(handles, kCloseSessionFailed);
    fail_session(service, session_id, "ERR_TRANSPORT_TOO_MANY_SESSIONS");
    return;
  }

  // 10. Accept, but only a record still being set up: an ended one is never brought back.
  bool accepted = false;
  change_session(service, session_id, [&](TransportSession& r) {
    if (r.state != TransportSessionState::Connecting && r.state != TransportSessionState::Authenticating) return;
    accepted = true;
    r.state = TransportSessionState::Authenticated;
    r.generation = generation;
    r.remote_device_id = peer.device_id;
    r.remote_name = peer.display_name;
    r.remote_fingerprint = peer.fingerprint;
    r.remote_platform = peer.platform.empty() ? std::nullopt : std::optional(peer.platform);
    r.protocol = protocol;
    r.remote_runtime = remote_runtime;
    r.error.reset();
  });
  if (!accepted) {
    if (auto own = take_session_handles(service, session_id)) close_connection(*own, kCloseReceiverStopped);
    else close_connection(handles, kCloseReceiverStopped);
    return;
  }
  // 11.
  if (service.pairing) pairing::mark_paired_by_transport(*service.pairing, peer.device_id);
  // 12.
  std::optional<SessionHandles> registered;
  if (auto live = service.live.lock()) {
    auto it = (*live)->find(session_id);
    if (it != (*live)->end()) registered = it->second;
  }
  if (registered && hooks.refresh_shared_files) hooks.refresh_shared_files(service.app, *registered);
}

std::optional<asio::ip::address> parse_socket_address_ip(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  uint16_t number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
  asio::error_code aec;
  auto address = asio::ip::make_address(std::string(host), aec);
  if (aec) return std::nullopt;
  if (text.starts_with('[') != address.is_v6()) return std::nullopt;
  return address;
}

bool has_authenticated_session_for_ip(TransportService& service, const asio::ip::address& ip,
                                      const std::optional<std::string>& device_id) {
  auto table = service.sessions.lock();
  if (!table) return false;
  for (const auto& [id, r] : **table) {
    if (r.state != TransportSessionState::Authenticated) continue;
    if (device_id && r.remote_device_id != *device_id) continue;
    auto address = parse_socket_address_ip(r.remote_address);
    if (address && address->is_v4() == ip.is_v4() && *address == ip) return true;
  }
  return false;
}

}  // namespace danvelo::transport
