#include "transport/transport_service.h"

#include <fmt/format.h>

#include "crypto/random.h"
#include "diagnostics/log.h"
#include "pairing/pairing_operations.h"
#include "pairing/trusted_store.h"
#include "transport/transport_endpoint.h"
#include "transport/transport_status.h"

namespace danvelo::transport {
namespace {

void log(std::string message) { diagnostics::log_line(kTransportLogTarget, std::move(message)); }

bool is_utf8_continuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

std::string own_device_id(const TransportServiceOptions& options, const identity::IdentityStore* identity) {
  if (!options.local_device_id.empty() || !identity) return options.local_device_id;
  auto own = identity::device_public_identity(*identity);
  return own ? identity::derive_device_id(own->public_key).device_id : std::string();
}

// The long-lived owners' share of the service: the last one to go shuts the endpoint down.
struct OwnerShare {
  TransportServiceHandle service;
  explicit OwnerShare(TransportServiceHandle s) : service(std::move(s)) { service->owners.fetch_add(1); }
  ~OwnerShare() {
    if (service->owners.fetch_sub(1) == 1) shutdown_transport_endpoint(*service);
  }
};

// "a.b.c.d" of "a.b.c.d:port" ("[v6]" of "[v6]:port").
std::string_view address_host(std::string_view address) { return address.substr(0, address.rfind(':')); }

bool is_unproven_incoming(const TransportSession& r) {
  return r.direction == TransportDirection::Incoming &&
         (r.state == TransportSessionState::Connecting || r.state == TransportSessionState::Authenticating);
}

// While the table holds kMaxSessionRecords or more, one ended record goes: first those that never
// authenticated, so the records that show where trusted devices proved themselves stay longest.
void evict_ended_records(std::unordered_map<std::string, TransportSession>& records) {
  while (records.size() >= kMaxSessionRecords) {
    auto ended = std::find_if(records.begin(), records.end(),
                              [](const auto& e) { return !is_active(e.second.state) && !e.second.remote_device_id; });
    if (ended == records.end())
      ended = std::find_if(records.begin(), records.end(), [](const auto& e) { return !is_active(e.second.state); });
    if (ended == records.end()) break;
    records.erase(ended);
  }
}

std::string state_change_line(std::string_view session_id, TransportSessionState old_state, const TransportSession& r) {
  return fmt::format("event=session_state session={} state={}->{} reason={} error={}", session_label(session_id),
                     state_log_name(old_state), state_log_name(r.state), close_reason_debug(r.close_reason),
                     r.error ? *r.error : "none");
}

}  // namespace

size_t proven_session_count(const std::unordered_map<std::string, TransportSession>& records) {
  return std::count_if(records.begin(), records.end(),
                       [](const auto& e) { return e.second.state == TransportSessionState::Authenticated; });
}

TransportService::TransportService(base::Executor ex, runtime::AppHandle* app_handle,
                                   std::shared_ptr<identity::IdentityStore> identity_store,
                                   pairing::PairingServiceHandle pairing_service, TransportServiceOptions opts)
    : executor(std::move(ex)),
      app(app_handle),
      identity(std::move(identity_store)),
      pairing(std::move(pairing_service)),
      trusted_store(pairing ? pairing->trusted_store : nullptr),
      options(std::move(opts)),
      local_device_id(own_device_id(options, identity.get())) {
  if (!trusted_store) *endpoint_error.lock_ignoring_poison() = "ERR_TRUSTED_STORE_UNAVAILABLE";
}

base::Status TransportService::fill_random(std::span<uint8_t> out) const {
  if (options.random) return options.random(out);
  return crypto::fill_random(out);
}

TransportServiceHandle start_transport_service(base::Executor executor, runtime::AppHandle* app,
                                               std::shared_ptr<identity::IdentityStore> identity,
                                               pairing::PairingServiceHandle pairing, TransportServiceOptions options) {
  auto service = std::make_shared<TransportService>(std::move(executor), app, std::move(identity), std::move(pairing),
                                                    std::move(options));
  const bool ready = service->trusted_store != nullptr;
  log(fmt::format("event=service_start udp_port={} trust_store_ready={}", service->options.port, ready));
  if (service->hooks().status_ticker) service->hooks().status_ticker(service);
  if (service->hooks().clipboard_watcher) service->hooks().clipboard_watcher(service);
  if (ready) asio::co_spawn(service->executor, endpoint_accept_loop(service), asio::detached);
  return service;
}

TransportServiceHandle make_owner_handle(const TransportServiceHandle& service) {
  auto share = std::make_shared<OwnerShare>(service);
  return TransportServiceHandle(share, share->service.get());
}

void shutdown_transport_endpoint(TransportService& service) {
  service.stop.store(true);
  // The endpoint's own close carries no reason, so live sessions get the shutdown row first.
  std::vector<SessionHandles> live;
  if (auto table = service.live.lock())
    for (const auto& [id, handles] : **table) live.push_back(handles);
  for (const auto& handles : live) close_connection(handles, kCloseApplicationShutdown);
  std::shared_ptr<net::quic::Endpoint> endpoint;
  if (auto slot = service.endpoint_slot.lock(); slot && **slot) endpoint = (**slot)->endpoint;
  if (endpoint) endpoint->close();
}

std::string encode_hex_lower_bytes(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

base::Result<std::string> create_transport_session(TransportService& service, TransportDirection direction,
                                                   std::string remote_address, std::optional<std::string> discovery_id,
                                                   SourceStanding standing) {
  const uint64_t now = service.clock().unix_millis();
  std::string id;
  std::vector<std::string> eviction_lines;  // logged once the table is unlocked
  std::vector<std::shared_ptr<AttemptEviction>> evicted;
  std::vector<std::string> victims;  // unproven incoming sessions that make room for this one
  {
    auto table = service.sessions.lock();
    if (!table) return base::fail("ERR_TRANSPORT_SESSION_LOCKED");
    auto& records = **table;
    std::erase_if(records, [&](const auto& entry) {
      const auto& r = entry.second;
      return !is_active(r.state) && (now > r.created_at_millis ? now - r.created_at_millis : 0) >= kSessionRetentionMillis;
    });
    evict_ended_records(records);
    if (proven_session_count(records) >= kMaxActiveSessions) return base::fail("ERR_TRANSPORT_TOO_MANY_SESSIONS");
    if (direction == TransportDirection::Incoming) {
      // Attempts still proving themselves have a budget of their own, one per source address, so
      // a host that never proves anything cannot keep paired peers or the user's dials out; a
      // full budget makes room by evicting an attempt that stands no higher than the newcomer.
      std::erase_if(service.unproven_attempts, [&](const auto& entry) {
        auto it = records.find(entry.first);
        return it == records.end() || !is_unproven_incoming(it->second);
      });
      const std::string_view source = address_host(remote_address);
      std::vector<std::string> held_ids;
      std::vector<HeldAttempt> held;
      for (const auto& [other_id, r] : records) {
        if (!is_unproven_incoming(r)) continue;
        if (address_host(r.remote_address) == source) return base::fail("ERR_TRANSPORT_SOURCE_BUSY");
        auto entry = service.unproven_attempts.find(other_id);
        held_ids.push_back(other_id);
        held.push_back(entry == service.unproven_attempts.end() ? HeldAttempt{} : entry->second.held);
      }
      while (held.size() >= kMaxUnprovenIncoming) {
        auto victim = attempt_to_evict(held, standing);
        if (!victim) return base::fail("ERR_TRANSPORT_TOO_MANY_ATTEMPTS");
        victims.push_back(held_ids[*victim]);
        held.erase(held.begin() + static_cast<std::ptrdiff_t>(*victim));
        held_ids.erase(held_ids.begin() + static_cast<std::ptrdiff_t>(*victim));
      }
    }
    std::array<uint8_t, 16> raw{};
    if (auto r = service.fill_random(raw); !r) return base::fail("无法生成 QUIC 会话 ID：" + r.error());
    id = encode_hex_lower_bytes(raw);
    for (const std::string& victim_id : victims) {
      TransportSession& r = records.at(victim_id);
      const auto old_state = r.state;
      r.state = TransportSessionState::Failed;
      r.close_reason = SessionCloseReason::TransportError;
      r.error = std::string(kAttemptEvictedError);
      eviction_lines.push_back(
          fmt::format("event=session_failed session={} error={}", session_label(victim_id), kAttemptEvictedError));
      eviction_lines.push_back(state_change_line(victim_id, old_state, r));
      if (auto entry = service.unproven_attempts.find(victim_id); entry != service.unproven_attempts.end()) {
        evicted.push_back(entry->second.eviction);
        service.unproven_attempts.erase(entry);
      }
    }
    TransportSession record;
    record.session_id = id;
    record.discovery_id = std::move(discovery_id);
    record.direction = direction;
    record.state = TransportSessionState::Connecting;
    record.remote_address = remote_address;
    record.created_at_millis = now;
    records.insert_or_assign(id, std::move(record));
    if (direction == TransportDirection::Incoming) {
      TransportService::UnprovenEntry entry{HeldAttempt{standing, ++service.attempt_order}, std::make_shared<AttemptEviction>()};
      service.unproven_attempts.insert_or_assign(id, std::move(entry));
    }
  }
  for (auto& line : eviction_lines) log(std::move(line));
  for (const auto& eviction : evicted) eviction->evict();
  log(fmt::format("event=session_created session={} direction={} remote={}", session_label(id), direction_log_name(direction),
                  remote_address));
  publish_transport_status(service);
  return id;
}

std::shared_ptr<AttemptEviction> attempt_eviction(TransportService& service, std::string_view session_id) {
  auto table = service.sessions.lock_ignoring_poison();
  auto entry = service.unproven_attempts.find(std::string(session_id));
  if (entry != service.unproven_attempts.end()) return entry->second.eviction;
  auto record = table->find(std::string(session_id));
  if (record != table->end() && is_active(record->second.state)) return nullptr;  // not one the budget holds
  // Evicted (or otherwise ended, or already forgotten) before its handshake began: it has no place.
  auto gone = std::make_shared<AttemptEviction>();
  gone->evict();
  return gone;
}

SourceStanding incoming_source_standing(TransportService& service, const std::string& ip) {
  std::vector<std::string> devices;
  if (auto table = service.sessions.lock())
    for (const auto& [id, r] : **table)
      if (r.remote_device_id && (address_host(r.remote_address) == ip || address_host(r.remote_address) == "[" + ip + "]"))
        devices.push_back(*r.remote_device_id);
  if (!devices.empty() && service.trusted_store)
    for (const auto& trusted : pairing::list_trusted_devices(*service.trusted_store))
      if (std::find(devices.begin(), devices.end(), trusted.device_id) != devices.end()) return SourceStanding::Proven;
  const auto& announced = service.hooks().trusted_announcement_names;
  if (announced && announced(ip)) return SourceStanding::Announced;
  return SourceStanding::Stranger;
}

base::Result<std::string> new_session_generation(TransportService& service) {
  std::array<uint8_t, 8> raw{};
  if (auto r = service.fill_random(raw); !r) return base::fail("无法生成会话代次：" + r.error());
  return encode_hex_lower_bytes(raw);
}

void change_session(TransportService& service, std::string_view session_id,
                    const std::function<void(TransportSession&)>& change) {
  std::optional<std::string> line;
  std::optional<std::string> ended_device;
  if (auto table = service.sessions.lock()) {
    auto it = (*table)->find(std::string(session_id));
    if (it != (*table)->end()) {
      TransportSession& r = it->second;
      const auto old_state = r.state;
      const auto old_reason = r.close_reason;
      const auto old_error = r.error;
      const auto old_device = r.remote_device_id;
      change(r);
      if (old_state == TransportSessionState::Authenticated && r.state != old_state) ended_device = old_device;
      if (r.state != old_state || r.close_reason != old_reason || r.error != old_error)
        line = state_change_line(session_id, old_state, r);
    }
  }
  if (line) log(std::move(*line));
  publish_transport_status(service);
  if (ended_device && service.hooks().authenticated_session_ended) service.hooks().authenticated_session_ended(*ended_device);
}

TransportMetrics final_metrics(const TransportService& service, const SessionHandles& handles) {
  return live_metrics(service, handles);
}

std::optional<SessionHandles> take_session_handles(TransportService& service, std::string_view session_id) {
  auto table = service.live.lock();
  if (!table) return std::nullopt;
  auto it = (*table)->find(std::string(session_id));
  if (it == (*table)->end()) return std::nullopt;
  SessionHandles handles = std::move(it->second);
  (*table)->erase(it);
  return handles;
}

void close_connection(const SessionHandles& handles, const CloseCode& code) {
  if (handles.connection) handles.connection->close(code.code, code.reason);
}

void mark_session_authenticating(TransportService& service, std::string_view session_id) {
  // An ended record (closed, or failed: an evicted attempt) is never brought back.
  change_session(service, session_id, [](TransportSession& r) {
    if (is_active(r.state)) r.state = TransportSessionState::Authenticating;
  });
}

void mark_session_reconnecting(TransportService& service, std::string_view session_id, uint32_t retry,
                               std::chrono::milliseconds delay, std::string_view error) {
  std::string text = fmt::format("ERR_TRANSPORT_RECONNECTING: retry={} delay_ms={} error={}", retry, delay.count(), error);
  change_session(service, session_id, [&](TransportSession& r) {
    r.state = TransportSessionState::Connecting;
    r.error = text;
    r.generation.reset();
    r.protocol.reset();
    r.metrics.reset();
  });
}

void mark_outgoing_cancelled(TransportService& service, std::string_view session_id) {
  change_session(service, session_id, [](TransportSession& r) {
    r.state = TransportSessionState::Closed;
    r.close_reason = SessionCloseReason::UserDisconnect;
  });
}

void mark_session_user_disconnected(TransportService& service, std::string_view session_id) {
  change_session(service, session_id, [](TransportSession& r) {
    r.state = TransportSessionState::Closed;
    r.close_reason = SessionCloseReason::UserDisconnect;
    r.error.reset();
  });
}

void close_live_session_user_disconnected(TransportService& service, std::string_view session_id,
                                          std::optional<std::string> notice_error, const SessionHandles& handles) {
  TransportMetrics metrics = final_metrics(service, handles);
  change_session(service, session_id, [&](TransportSession& r) {
    r.state = TransportSessionState::Closed;
    r.close_reason = SessionCloseReason::UserDisconnect;
    r.error = notice_error;
    r.metrics = metrics;
  });
}

void mark_session_remote_disconnected(TransportService& service, std::string_view session_id) {
  change_session(service, session_id, [](TransportSession& r) {
    r.state = TransportSessionState::Closed;
    r.close_reason = SessionCloseReason::RemoteUserDisconnect;
    r.error.reset();
  });
}

void mark_session_trust_revoked(TransportService& service, std::string_view session_id) {
  change_session(service, session_id, [](TransportSession& r) {
    r.state = TransportSessionState::Closed;
    r.close_reason = SessionCloseReason::TrustRevoked;
    r.error = "ERR_TRANSPORT_TRUST_REVOKED";
  });
}

void fail_session(TransportService& service, std::string_view session_id, std::string_view error) {
  log(fmt::format("event=session_failed session={} error={}", session_label(session_id), error));
  std::optional<TransportMetrics> metrics;
  if (auto handles = take_session_handles(service, session_id)) {
    metrics = final_metrics(service, *handles);
    close_connection(*handles, kCloseSessionFailed);
  }
  change_session(service, session_id, [&](TransportSession& r) {
    r.state = TransportSessionState::Failed;
    r.close_reason = SessionCloseReason::TransportError;
    r.error = std::string(error);
    if (metrics) r.metrics = metrics;
  });
}

void finish_session(TransportService& service, std::string_view session_id) {
  std::optional<TransportMetrics> metrics;
  if (auto handles = take_session_handles(service, session_id)) metrics = final_metrics(service, *handles);
  change_session(service, session_id, [&](TransportSession& r) {
    if (r.state != TransportSessionState::Failed) r.state = TransportSessionState::Closed;
    if (metrics) r.metrics = metrics;
  });
  if (service.app) service.app->events().emit(kFileRefreshEvent, nullptr);
}

void drop_session_handles(TransportService& service, std::string_view session_id) {
  if (auto table = service.live.lock()) (*table)->erase(std::string(session_id));
}

std::optional<std::string> endpoint_error_snapshot(TransportService& service) {
  auto error = service.endpoint_error.lock();
  if (!error) return std::nullopt;
  return **error;
}

bool is_session_closed(TransportService& service, std::string_view session_id) {
  auto table = service.sessions.lock();
  if (!table) return false;
  auto it = (*table)->find(std::string(session_id));
  return it != (*table)->end() && it->second.state == TransportSessionState::Closed;
}

void apply_peer_trust_revocation(TransportService& service, std::string_view peer_device_id) {
  std::string label = "unknown";
  if (peer_device_id.size() >= 11 &&
      (peer_device_id.size() == 11 || !is_utf8_continuation(static_cast<uint8_t>(peer_device_id[11]))))
    label = std::string(peer_device_id.substr(0, 11));
  if (!service.pairing) {
    log(fmt::format("peer trust revocation ignored device={} error={}", label, "可信设备库不可用"));
    return;
  }
  auto forgotten = pairing::forget_trusted_device(*service.pairing, peer_device_id);
  if (forgotten) {
    log("peer trust revocation applied device=" + label);
    if (const auto& revoked = service.hooks().trust_revoked) revoked(std::string(peer_device_id));
  }
  if (!forgotten)
    log(fmt::format("peer trust revocation ignored device={} error={}", label, pairing::format_pairing_error(forgotten.error())));
}

}  // namespace danvelo::transport
