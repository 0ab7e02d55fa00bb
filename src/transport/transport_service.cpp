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

// The IP address of "a.b.c.d:port" or "[v6]:port", without brackets.
std::string source_ip(std::string_view address) {
  std::string_view host = address_host(address);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

uint64_t age(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

// The budget's memories; each runs under the session table's lock.
void remember_churned(TransportService& service, const std::string& source, uint64_t now) {
  auto& churned = service.churned_sources;
  churned.insert_or_assign(source, now);
  if (churned.size() <= kMaxChurnedSources) return;
  std::erase_if(churned, [&](const auto& e) { return age(now, e.second) >= kChurnMemoryMillis; });
  if (churned.size() <= kMaxChurnedSources) return;
  // Still full: the oldest quarter goes.
  std::vector<uint64_t> times;
  times.reserve(churned.size());
  for (const auto& e : churned) times.push_back(e.second);
  auto cut = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 4);
  std::nth_element(times.begin(), cut, times.end());
  std::erase_if(churned, [&](const auto& e) { return e.second < *cut; });
  while (churned.size() > kMaxChurnedSources) churned.erase(churned.begin());
}

bool is_churned(const TransportService& service, const std::string& source, uint64_t now) {
  auto it = service.churned_sources.find(source);
  return it != service.churned_sources.end() && age(now, it->second) < kChurnMemoryMillis;
}

// The oldest entry of `map` whose value `keep` does not exempt (by millis); end() when none.
template <class Map, class Keep>
typename Map::iterator oldest_of(Map& map, Keep keep) {
  auto oldest = map.end();
  for (auto it = map.begin(); it != map.end(); ++it)
    if (!keep(it->second) && (oldest == map.end() || it->second.millis < oldest->second.millis)) oldest = it;
  return oldest;
}

void remember_proven(TransportService& service, const std::string& source, const std::string& device_id, uint64_t now) {
  service.churned_sources.erase(source);
  service.proven_sources.insert_or_assign(source, TransportService::ProvenSource{device_id, now});
  auto& proven = service.proven_sources;
  const auto others = [&](const TransportService::ProvenSource& p) { return p.device_id != device_id; };
  while (static_cast<size_t>(std::count_if(proven.begin(), proven.end(), [&](const auto& e) { return !others(e.second); })) >
         kProvenSourcesPerDevice)
    proven.erase(oldest_of(proven, others));
  while (proven.size() > kMaxProvenSources) proven.erase(oldest_of(proven, [](const auto&) { return false; }));
}

void remember_reached(TransportService& service, const std::string& device_id, const std::string& discovery_id) {
  auto& ids = service.reached_discovery_ids[device_id];
  std::erase(ids, discovery_id);
  ids.push_back(discovery_id);
  if (ids.size() > kVouchedIdsPerDevice) ids.erase(ids.begin());
  while (service.reached_discovery_ids.size() > kMaxProvenSources) service.reached_discovery_ids.erase(service.reached_discovery_ids.begin());
}

// `line` about the attempt `id` (under the table lock): appended to `out` to be logged once the
// lock is released, unless the log limiter holds it back while the attempt is unproven.
void route_attempt_line(TransportService& service, std::string_view id, std::string line, bool failure, std::vector<std::string>& out) {
  auto entry = service.unproven_attempts.find(std::string(id));
  if (entry == service.unproven_attempts.end()) {
    out.push_back(std::move(line));
    return;
  }
  const bool first_failure = failure && !std::exchange(entry->second.failure_logged, true);
  auto admitted = first_failure ? service.attempt_log.admit_shared(service.clock().now())
                                : service.attempt_log.admit(entry->second.source, service.clock().now());
  if (admitted.summary) out.push_back(std::move(*admitted.summary));
  if (admitted.passed) out.push_back(std::move(line));
  else if (entry->second.held_lines.size() < kMaxHeldLinesPerAttempt) entry->second.held_lines.push_back(std::move(line));
}

// The attempt `id` left the budget: proven (its held-back lines go to `out`) or ended unproven
// (its source is remembered as churned). Under the table lock.
void release_attempt(TransportService& service, std::string_view id, bool proven, std::vector<std::string>& out) {
  auto entry = service.unproven_attempts.find(std::string(id));
  if (entry == service.unproven_attempts.end()) return;
  if (proven)
    for (auto& line : entry->second.held_lines) out.push_back(std::move(line));
  else
    remember_churned(service, entry->second.source, service.clock().unix_millis());
  service.unproven_attempts.erase(entry);
}

void log_all(std::vector<std::string>& lines) {
  for (auto& line : lines) log(std::move(line));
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
  service.stop.request();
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
                                                   SourceStanding standing, std::string_view device_id) {
  const uint64_t now = service.clock().unix_millis();
  std::string id;
  std::vector<std::string> lines;  // logged once the table is unlocked
  std::vector<std::shared_ptr<AttemptEviction>> evicted;
  {
    auto table = service.sessions.lock();
    if (!table) return base::fail("ERR_TRANSPORT_SESSION_LOCKED");
    auto& records = **table;
    std::erase_if(records, [&](const auto& entry) {
      const auto& r = entry.second;
      return !is_active(r.state) && age(now, r.created_at_millis) >= kSessionRetentionMillis;
    });
    evict_ended_records(records);
    if (proven_session_count(records) >= kMaxActiveSessions) return base::fail("ERR_TRANSPORT_TOO_MANY_SESSIONS");
    std::optional<std::string> victim_id;
    const std::string source = source_ip(remote_address);
    if (direction == TransportDirection::Incoming) {
      // Attempts still proving themselves have a budget of their own, one per source address, so
      // a host that never proves anything cannot keep paired peers or the user's dials out.
      std::vector<std::string> gone;
      for (const auto& [other_id, entry] : service.unproven_attempts) {
        auto it = records.find(other_id);
        if (it == records.end() || !is_unproven_incoming(it->second)) gone.push_back(other_id);
      }
      for (const auto& other_id : gone) release_attempt(service, other_id, false, lines);
      std::vector<std::string> held_ids;
      std::vector<HeldAttempt> held;
      size_t vouched_by_device = 0;
      for (const auto& [other_id, entry] : service.unproven_attempts) {
        if (entry.source == source) return base::fail("ERR_TRANSPORT_SOURCE_BUSY");
        held_ids.push_back(other_id);
        held.push_back(entry.held);
        vouched_by_device += !device_id.empty() && entry.held.device_id == device_id;
      }
      if (standing >= SourceStanding::Announced && (device_id.empty() || vouched_by_device >= kMaxVouchedAttemptsPerDevice))
        standing = SourceStanding::Stranger;
      if (standing == SourceStanding::Stranger && is_churned(service, source, now)) standing = SourceStanding::Churned;
      if (held.size() >= kMaxUnprovenIncoming) {
        auto victim = attempt_to_evict(held, standing, now);
        if (victim) victim_id = held_ids[*victim];
        else if (standing == SourceStanding::Churned || held.size() >= kMaxHeldIncoming)
          return base::fail("ERR_TRANSPORT_TOO_MANY_ATTEMPTS");
      }
    }
    std::array<uint8_t, 16> raw{};
    if (auto r = service.fill_random(raw); !r) return base::fail("无法生成 QUIC 会话 ID：" + r.error());
    id = encode_hex_lower_bytes(raw);
    if (victim_id) {
      TransportSession& r = records.at(*victim_id);
      const auto old_state = r.state;
      r.state = TransportSessionState::Failed;
      r.close_reason = SessionCloseReason::TransportError;
      r.error = std::string(kAttemptEvictedError);
      route_attempt_line(service, *victim_id,
                         fmt::format("event=session_failed session={} error={}", session_label(*victim_id), kAttemptEvictedError),
                         true, lines);
      route_attempt_line(service, *victim_id, state_change_line(*victim_id, old_state, r), false, lines);
      evicted.push_back(service.unproven_attempts.at(*victim_id).eviction);
      release_attempt(service, *victim_id, false, lines);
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
      HeldAttempt held{standing, ++service.attempt_order, now,
                       standing >= SourceStanding::Announced ? std::string(device_id) : std::string()};
      service.unproven_attempts.insert_or_assign(
          id, TransportService::UnprovenEntry{std::move(held), std::make_shared<AttemptEviction>(), source, {}});
    }
    route_attempt_line(service, id,
                       fmt::format("event=session_created session={} direction={} remote={}", session_label(id),
                                   direction_log_name(direction), remote_address),
                       false, lines);
  }
  log_all(lines);
  for (const auto& eviction : evicted) eviction->evict();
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

void mark_attempt_proven(TransportService& service, std::string_view session_id) {
  std::vector<std::string> lines;
  {
    auto table = service.sessions.lock_ignoring_poison();
    release_attempt(service, session_id, true, lines);
  }
  log_all(lines);
}

void log_attempt_line(TransportService& service, std::string_view session_id, std::string line, bool failure) {
  std::vector<std::string> lines;
  {
    auto table = service.sessions.lock_ignoring_poison();
    route_attempt_line(service, session_id, std::move(line), failure, lines);
  }
  log_all(lines);
}

void log_source_line(TransportService& service, std::string_view source, std::string line) {
  auto admitted = service.attempt_log.admit(source, service.clock().now());
  if (admitted.summary) log(std::move(*admitted.summary));
  if (admitted.passed) log(std::move(line));
}

SourceVouch incoming_source_standing(TransportService& service, const std::string& ip) {
  std::vector<AnnouncedName> names;
  if (const auto& naming = service.hooks().announcements_naming) names = naming(ip);
  std::optional<std::string> proven_device;
  std::vector<std::string> announced_devices;
  {
    auto table = service.sessions.lock_ignoring_poison();
    if (auto it = service.proven_sources.find(ip); it != service.proven_sources.end()) proven_device = it->second.device_id;
    for (const auto& name : names) {
      auto reached = service.reached_discovery_ids.find(name.device_id);
      if (reached != service.reached_discovery_ids.end() &&
          std::find(reached->second.begin(), reached->second.end(), name.discovery_id) != reached->second.end())
        announced_devices.push_back(name.device_id);
    }
  }
  if (!service.trusted_store || (!proven_device && announced_devices.empty())) return {};
  SourceVouch vouch;
  for (const auto& trusted : pairing::list_trusted_devices(*service.trusted_store)) {
    if (proven_device && trusted.device_id == *proven_device) return {SourceStanding::Proven, trusted.device_id};
    if (std::find(announced_devices.begin(), announced_devices.end(), trusted.device_id) != announced_devices.end())
      vouch = {SourceStanding::Announced, trusted.device_id};
  }
  return vouch;
}

SourceStanding endpoint_source_standing(TransportService& service, const std::string& ip) {
  const SourceStanding standing = incoming_source_standing(service, ip).standing;
  if (standing != SourceStanding::Stranger) return standing;
  const uint64_t now = service.clock().unix_millis();
  auto table = service.sessions.lock_ignoring_poison();
  return is_churned(service, ip, now) ? SourceStanding::Churned : SourceStanding::Stranger;
}

base::Result<std::string> new_session_generation(TransportService& service) {
  std::array<uint8_t, 8> raw{};
  if (auto r = service.fill_random(raw); !r) return base::fail("无法生成会话代次：" + r.error());
  return encode_hex_lower_bytes(raw);
}

void change_session(TransportService& service, std::string_view session_id,
                    const std::function<void(TransportSession&)>& change) {
  std::vector<std::string> lines;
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
      const bool authenticated = r.state == TransportSessionState::Authenticated;
      if (old_state == TransportSessionState::Authenticated && !authenticated) ended_device = old_device;
      // A proven attempt's held-back lines come before its change; an unproven one's change goes
      // through the limiter before it leaves the budget.
      if (authenticated) release_attempt(service, session_id, true, lines);
      if (r.state != old_state || r.close_reason != old_reason || r.error != old_error)
        route_attempt_line(service, session_id, state_change_line(session_id, old_state, r), false, lines);
      if (!is_active(r.state)) release_attempt(service, session_id, false, lines);
      if (authenticated && old_state != r.state && r.remote_device_id) {
        const uint64_t now = service.clock().unix_millis();
        remember_proven(service, source_ip(r.remote_address), *r.remote_device_id, now);
        if (r.direction == TransportDirection::Outgoing && r.discovery_id)
          remember_reached(service, *r.remote_device_id, *r.discovery_id);
      }
    }
  }
  log_all(lines);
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
  log_attempt_line(service, session_id, fmt::format("event=session_failed session={} error={}", session_label(session_id), error), true);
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

bool record_port_in_use(TransportService& service, uint16_t port, bool in_use) {
  bool changed = false;
  if (auto ports = service.ports_in_use.lock()) {
    auto& list = **ports;
    const bool listed = std::find(list.begin(), list.end(), port) != list.end();
    changed = listed != in_use;
    if (in_use && !listed) {
      list.push_back(port);
      std::sort(list.begin(), list.end());
    }
    if (!in_use) std::erase(list, port);
  }
  return changed;
}

void set_port_in_use(TransportService& service, uint16_t port, bool in_use) {
  if (record_port_in_use(service, port, in_use)) publish_transport_status(service);
}

std::vector<uint16_t> ports_in_use_snapshot(TransportService& service) {
  auto ports = service.ports_in_use.lock();
  return ports ? **ports : std::vector<uint16_t>{};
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
