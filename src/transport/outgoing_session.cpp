#include "transport/outgoing_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "control/control_clock.h"
#include "control/control_session.h"
#include "diagnostics/log.h"
#include "transport/session_receivers.h"
#include "transport/session_registration.h"
#include "transport/session_stages.h"
#include "transport/transport_endpoint.h"

namespace danvelo::transport {
using namespace asio::experimental::awaitable_operators;
namespace {

void log(std::string message) { diagnostics::log_line(kTransportLogTarget, std::move(message)); }

std::string cut8(std::string_view text) { return std::string(text.substr(0, 8)); }

// How one attempt on one address ended: without an error (normal end, cancel) or with one, and
// whether the device was reached (the session was established); `redial`: given up for a fresh one.
struct AttemptResult {
  std::optional<std::string> error;
  bool reached = false;
  bool redial = false;
};

// The wake-ups of the dial loops, by session id: a redial request wakes the loop's current
// handshake wait or retry delay (nothing is kept for a later one). Each loop's handshake wait
// also notes the IP it dials and since when.
struct RedialBoard {
  struct Loop {
    std::shared_ptr<base::Notify> signal;
    std::string device_id;  // the device the loop dials; empty: any trusted one
    std::optional<std::vector<std::string>> addresses;  // where to go on after a redial
    std::string waiting_for;  // the IP of the handshake waited on; empty: none
    base::Instant since{};
    std::vector<std::string> delayed_for;  // the IPs of the candidates while the retry delay runs
    uint32_t heard_redials = 0;  // fresh attempts for a peer heard, since a handshake last completed
  };
  std::mutex mutex;
  std::unordered_map<std::string, Loop> loops;
};
RedialBoard& redial_board() {
  static RedialBoard board;
  return board;
}
std::shared_ptr<base::Notify> redial_signal(const std::string& session_id) {
  auto& b = redial_board();
  std::lock_guard lock(b.mutex);
  auto& n = b.loops[session_id].signal;
  if (!n) n = std::make_shared<base::Notify>();
  return n;
}
void note_dialled_device(const std::string& session_id, std::string device_id) {
  auto& b = redial_board();
  std::lock_guard lock(b.mutex);
  b.loops[session_id].device_id = std::move(device_id);
}
// The addresses a redial handed over, if any (taken once).
std::optional<std::vector<std::string>> take_redial_addresses(const std::string& session_id) {
  auto& b = redial_board();
  std::lock_guard lock(b.mutex);
  auto it = b.loops.find(session_id);
  if (it == b.loops.end()) return std::nullopt;
  return std::exchange(it->second.addresses, std::nullopt);
}
void note_handshake_wait(const std::string& session_id, std::string ip) {
  auto& b = redial_board();
  std::lock_guard lock(b.mutex);
  auto& loop = b.loops[session_id];
  loop.waiting_for = std::move(ip);
  loop.since = control::control_clock()->now();
}
void note_handshake_done(const std::string& session_id, bool completed) {
  auto& b = redial_board();
  std::lock_guard lock(b.mutex);
  auto& loop = b.loops[session_id];
  loop.waiting_for.clear();
  if (completed) loop.heard_redials = 0;
}
void note_retry_delay(const std::string& session_id, const std::vector<std::string>& candidates) {
  std::vector<std::string> ips;
  for (const auto& c : candidates) ips.push_back(c.substr(0, c.rfind(':')));
  auto& b = redial_board();
  std::lock_guard lock(b.mutex);
  b.loops[session_id].delayed_for = std::move(ips);
}
void forget_redial_signal(const std::string& session_id) {
  auto& b = redial_board();
  std::lock_guard lock(b.mutex);
  b.loops.erase(session_id);
}

AttemptResult failed(std::string error) { return {std::move(error), false}; }

// Resolves after `wait` on the control clock; none: only when cancelled.
base::Task<bool> wait_or_never(std::optional<std::chrono::milliseconds> wait) {
  if (wait) {
    auto clock = control::control_clock();
    co_return co_await clock->sleep_until(clock->now() + *wait);
  }
  base::Notify never;
  (void)co_await never.wait();
  co_return false;
}

base::Task<AttemptResult> run_attempt(const std::string& session_id, const std::string& remote_address,
                                      const std::optional<std::string>& device_id, const TransportServiceHandle& service,
                                      const std::shared_ptr<net::quic::Endpoint>& endpoint, const std::string& server_name,
                                      std::optional<std::chrono::milliseconds> connect_wait) {
  const std::string id8 = session_label(session_id);
  using namespace asio::experimental::awaitable_operators;
  auto redial = redial_signal(session_id);
  auto woken = redial->subscribe();
  note_handshake_wait(session_id, remote_address.substr(0, remote_address.rfind(':')));
  auto raced = co_await (endpoint->connect(remote_address, server_name) || woken.wait() || wait_or_never(connect_wait));
  note_handshake_done(session_id, raced.index() == 0 && std::get<0>(raced).has_value());
  if (raced.index() == 1) co_return AttemptResult{"ERR_TRANSPORT_REDIAL", false, true};
  if (raced.index() == 2)
    co_return failed(fmt::format("ERR_TRANSPORT_CONNECT: no answer within {} ms", connect_wait ? connect_wait->count() : 0));
  auto& dialled = std::get<0>(raced);
  if (!dialled) co_return failed("ERR_TRANSPORT_CONNECT: " + dialled.error());
  std::shared_ptr<net::quic::Connection> connection = *dialled;
  auto cancel = [&]() -> AttemptResult {
    connection->close(kCloseReconnectCancelled.code, kCloseReconnectCancelled.reason);
    return {};
  };
  if (is_session_closed(*service, session_id)) co_return cancel();
  mark_session_authenticating(*service, session_id);

  auto closed = [&] { return is_session_closed(*service, session_id); };
  auto stages = run_session_stages(service, connection, HandshakeRole::Initiator, closed, device_id);
  auto outcome = co_await std::move(stages);
  if (std::holds_alternative<StageCancelled>(outcome)) co_return cancel();
  if (auto* error = std::get_if<std::string>(&outcome)) co_return failed(*error);

  auto& established = std::get<EstablishedSession>(outcome);
  auto control = established.hello.session;
  auto metrics = established.metrics;
  auto recv = std::move(established.hello.recv);
  const std::string peer_device_id = established.peer.device_id;
  PeerIdentity peer = peer_identity_of(established.peer);
  if (!register_established_session(*service, session_id, connection, established)) co_return AttemptResult{kUntrustedDeviceError, true};
  established = {};

  auto receivers = start_session_receivers(std::move(recv), service, control, connection, metrics, std::move(peer));
  auto result = co_await std::move(receivers);
  log(fmt::format("event=receivers_stopped session={} direction=Outgoing result={}", id8, result ? std::string("ok") : result.error()));
  if (control->trust_revoked->load()) apply_peer_trust_revocation(*service, peer_device_id);

  if (control->remote_disconnected->load() || (!result && result.error().find(kUserDisconnectMarker) != std::string::npos)) {
    mark_session_remote_disconnected(*service, session_id);
    finish_session(*service, session_id);
    co_return AttemptResult{std::nullopt, true};
  }
  if (is_session_closed(*service, session_id) || control->closing->load() || result) {
    finish_session(*service, session_id);
    co_return AttemptResult{std::nullopt, true};
  }
  drop_session_handles(*service, session_id);
  co_return AttemptResult{result.error(), true};
}

}  // namespace

bool redial_outgoing_now(TransportService& service, std::string_view discovery_id) {
  std::vector<std::string> ids;
  if (auto table = service.sessions.lock()) {
    for (const auto& [id, r] : **table)
      if (r.direction == TransportDirection::Outgoing && r.discovery_id && *r.discovery_id == discovery_id &&
          (r.state == TransportSessionState::Connecting))
        ids.push_back(id);
  }
  for (const auto& id : ids) {
    log(fmt::format("event=outgoing_redial_requested session={}", session_label(id)));
    redial_signal(id)->notify_all();
  }
  return !ids.empty();
}

bool redial_outgoing_for_device(TransportService& service, std::string_view device_id, std::vector<std::string> addresses) {
  std::vector<std::string> connecting;
  if (auto table = service.sessions.lock()) {
    for (const auto& [id, r] : **table)
      if (r.direction == TransportDirection::Outgoing && r.state == TransportSessionState::Connecting) connecting.push_back(id);
  }
  std::vector<std::pair<std::string, std::shared_ptr<base::Notify>>> woken;
  {
    auto& b = redial_board();
    std::lock_guard lock(b.mutex);
    for (const auto& id : connecting) {
      auto it = b.loops.find(id);
      if (it == b.loops.end() || it->second.device_id != device_id || !it->second.signal) continue;
      it->second.addresses = addresses;
      woken.emplace_back(id, it->second.signal);
    }
  }
  for (const auto& [id, signal] : woken) {
    log(fmt::format("event=outgoing_redial_requested session={} reason=new_address", session_label(id)));
    signal->notify_all();
  }
  return !woken.empty();
}

namespace {

// The dial loops woken for a datagram of `ip`: those whose handshake with it waited `min_wait`
// (none: no handshake wait) or whose retry delay runs with it among their addresses (`delays`).
size_t wake_loops_heard(std::string_view ip, std::optional<std::chrono::milliseconds> min_wait, bool delays) {
  std::vector<std::pair<std::string, std::shared_ptr<base::Notify>>> woken;
  {
    auto& b = redial_board();
    std::lock_guard lock(b.mutex);
    const base::Instant now = control::control_clock()->now();
    for (auto& [id, loop] : b.loops) {
      // A peer heard while its answers stay away (a one-way link) gets a few fresh attempts only.
      const bool waited = min_wait && !loop.waiting_for.empty() && loop.waiting_for == ip && now - loop.since >= *min_wait;
      const bool delayed = delays && std::ranges::find(loop.delayed_for, ip) != loop.delayed_for.end();
      if (!(waited || delayed) || !loop.signal || loop.heard_redials >= kMaxPeerHeardRedials) continue;
      loop.waiting_for.clear();  // once per handshake wait or retry delay
      loop.delayed_for.clear();
      ++loop.heard_redials;
      woken.emplace_back(id, loop.signal);
    }
  }
  for (const auto& [id, signal] : woken) {
    log(fmt::format("event=outgoing_redial_requested session={} reason=peer_heard", session_label(id)));
    signal->notify_all();
  }
  return woken.size();
}

}  // namespace

size_t redial_outgoing_heard(std::string_view ip, std::chrono::milliseconds min_wait) { return wake_loops_heard(ip, min_wait, false); }

size_t end_retry_delays_heard(std::string_view ip) { return wake_loops_heard(ip, std::nullopt, true); }

bool is_retryable_session_error(std::string_view error, uint32_t retries_used, bool session_closed) {
  if (retries_used >= kMaxRetries || session_closed) return false;
  for (auto marker : kFatalSessionMarkers)
    if (error.find(marker) != std::string_view::npos) return false;
  return true;
}

base::Result<TransportStatus> connect_transport_endpoint(TransportServiceHandle service, DialTarget target,
                                                         std::string_view discovery_id) {
  bool in_progress = false;
  // A dial without a discovery id (a placed computer no announcement lists) shares none.
  if (auto table = service->sessions.lock(); table && !discovery_id.empty()) {
    for (const auto& [id, r] : **table)
      in_progress = in_progress || (r.direction == TransportDirection::Outgoing && r.discovery_id &&
                                    *r.discovery_id == discovery_id && is_active(r.state));
  }
  if (in_progress) {
    log(fmt::format("event=connect_reused discovery={} reason=active_outgoing_session_exists", cut8(discovery_id)));
    return build_transport_status(*service);
  }
  std::vector<std::string> usable;
  std::optional<std::string> refusal;
  for (auto& text : target.addresses) {
    auto ip = parse_socket_address_ip(text);
    const char* error = !ip ? "ERR_TRANSPORT_INVALID_ENDPOINT" : !is_transport_lan_address(*ip) ? "ERR_TRANSPORT_LAN_ONLY" : nullptr;
    if (error) {
      if (!refusal) refusal = error;
      continue;
    }
    if (has_authenticated_session_for_ip(*service, *ip, target.device_id)) {
      log(fmt::format("event=connect_reused ip={} reason=authenticated_session_already_exists", ip->to_string()));
      return build_transport_status(*service);
    }
    // Another device's session at that IP: the address is no candidate for this one.
    if (target.device_id && has_authenticated_session_for_ip(*service, *ip)) continue;
    usable.push_back(std::move(text));
  }
  if (usable.empty()) return base::fail(refusal.value_or("ERR_TRANSPORT_INVALID_ENDPOINT"));
  log(fmt::format("event=connect_requested discovery={} remote={}", cut8(discovery_id), usable.front()));

  std::shared_ptr<net::quic::Endpoint> endpoint;
  std::string server_name;
  {
    auto slot = service->endpoint_slot.lock();
    if (!slot) return base::fail("ERR_TRANSPORT_ENDPOINT_LOCKED");
    if (!**slot) {
      std::optional<std::string> error;
      if (auto e = service->endpoint_error.lock()) error = **e;
      return base::fail(error.value_or("ERR_TRANSPORT_ENDPOINT_NOT_READY"));
    }
    endpoint = (**slot)->endpoint;
    server_name = (**slot)->client.server_name.empty() ? std::string(kTransportServerName) : (**slot)->client.server_name;
  }
  auto id = create_transport_session(*service, TransportDirection::Outgoing, usable.front(), std::string(discovery_id));
  if (!id) return base::fail(id.error());
  // Taken before the loop starts, so the new record is always answered as connecting.
  auto status = build_transport_status(*service);
  target.addresses = std::move(usable);
  asio::co_spawn(service->executor, outgoing_connect_loop(*id, std::move(target), service, endpoint, server_name), asio::detached);
  return status;
}

base::Result<TransportStatus> connect_transport_endpoint(TransportServiceHandle service, std::string_view endpoint_text,
                                                         std::string_view discovery_id) {
  return connect_transport_endpoint(std::move(service), DialTarget{{std::string(endpoint_text)}, std::nullopt}, discovery_id);
}

base::Task<void> outgoing_connect_loop(std::string session_id, DialTarget target, TransportServiceHandle service,
                                       std::shared_ptr<net::quic::Endpoint> endpoint, std::string server_name) {
  const std::string id8 = session_label(session_id);
  auto& candidates = target.addresses;
  if (target.device_id) note_dialled_device(session_id, *target.device_id);
  // The IP of an address that already has an authenticated session (of the device wanted, when
  // one is), if any.
  auto connected_ip = [&]() -> std::optional<asio::ip::address> {
    for (const auto& text : candidates)
      if (auto ip = parse_socket_address_ip(text); ip && has_authenticated_session_for_ip(*service, *ip, target.device_id)) return ip;
    return std::nullopt;
  };
  // The service stopping ends the loop where it stands: no retry, no further delay.
  auto stopped = [&] {
    if (!service->stop.load()) return false;
    log("event=outgoing_stopped session=" + id8);
    drop_session_handles(*service, session_id);
    return true;
  };
  uint32_t retries = 0;
  size_t first = 0;  // the address that last reached the device
  // Addresses a redial handed over replace the candidates (those on the local network).
  auto take_handed = [&] {
    auto handed = take_redial_addresses(session_id);
    if (!handed) return;
    std::erase_if(*handed, [](const std::string& text) {
      auto ip = parse_socket_address_ip(text);
      return !ip || !is_transport_lan_address(*ip);
    });
    if (handed->empty()) return;
    candidates = std::move(*handed);
    first = 0;
  };
  for (;;) {
    if (auto ip = connected_ip()) {
      log(fmt::format("event=abort_outgoing_peer_already_connected session={} ip={}", id8, ip->to_string()));
      mark_outgoing_cancelled(*service, session_id);
      break;
    }
    AttemptResult attempt;
    for (size_t k = 0; k < candidates.size(); ++k) {
      if (k > 0 && is_session_closed(*service, session_id)) break;  // ends as one failed address would
      const size_t at = (first + k) % candidates.size();
      const std::string& remote_address = candidates[at];
      if (candidates.size() > 1) change_session(*service, session_id, [&](TransportSession& r) { r.remote_address = remote_address; });
      log(fmt::format("event=outgoing_attempt session={} attempt={} remote={}", id8, retries + 1, remote_address));
      // While other candidates are left, one that does not answer is given up soon.
      const auto wait = candidates.size() > 1 ? std::optional(kCandidateConnectWait) : std::nullopt;
      auto tried = run_attempt(session_id, remote_address, target.device_id, service, endpoint, server_name, wait);
      attempt = co_await std::move(tried);
      if (attempt.redial) break;
      if (attempt.reached || !attempt.error) {
        first = at;
        break;
      }
      if (k + 1 < candidates.size())
        log(fmt::format("event=outgoing_address_failed session={} remote={} error={}", id8, remote_address, *attempt.error));
    }
    if (attempt.redial) {
      // The peer was announced anew while the attempt waited out its handshake: a fresh one now,
      // not counted as a retry.
      log(fmt::format("event=outgoing_redial session={}", id8));
      if (stopped() || is_session_closed(*service, session_id)) break;
      take_handed();
      continue;
    }
    if (!attempt.error) {
      log("event=outgoing_finished session=" + id8);
      break;
    }
    // The ladder belongs to one outage: a session that was established again starts afresh.
    if (attempt.reached) retries = 0;
    const std::string& error = *attempt.error;
    const bool closed = is_session_closed(*service, session_id);
    if (!is_retryable_session_error(error, retries, closed)) {
      log(fmt::format("event=outgoing_failed session={} retries={} error={}", id8, retries, error));
      fail_session(*service, session_id, error);
      break;
    }
    if (stopped()) break;
    const auto delay = kRetryDelays[retries];
    ++retries;
    log(fmt::format("event=session_retry session={} retry={} delay_ms={} error={}", id8, retries, delay.count(), error));
    drop_session_handles(*service, session_id);
    mark_session_reconnecting(*service, session_id, retries, delay, error);
    auto clock = control::control_clock();
    auto woken = redial_signal(session_id)->subscribe();
    using namespace asio::experimental::awaitable_operators;
    // A redial ends the delay early; a stop ends it at once.
    note_retry_delay(session_id, candidates);
    auto slept = co_await (clock->sleep_until(clock->now() + delay) || woken.wait() || service->stop.wait());
    note_retry_delay(session_id, {});
    if (stopped()) break;
    if (slept.index() == 0 && !std::get<0>(slept)) break;
    take_handed();
    if (is_session_closed(*service, session_id)) break;
    if (auto ip = connected_ip()) {
      log(fmt::format("event=abort_outgoing_retry_peer_already_connected session={} ip={}", id8, ip->to_string()));
      mark_outgoing_cancelled(*service, session_id);
      break;
    }
  }
  forget_redial_signal(session_id);
}

}  // namespace danvelo::transport
