#include "placement/placement_service.h"

// GCC 12 pairs a coroutine frame's sized delete with the wrong allocation function here (a false report).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "diagnostics/log.h"
#include "pairing/trusted_store.h"
#include "transport/outgoing_session.h"
#include "transport/session_registration.h"
#include "transport/transport_status.h"

namespace danvelo::placement {
namespace {

constexpr const char* kLogTarget = "placements";

void log(std::string line) { diagnostics::log_line(kLogTarget, std::move(line)); }

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool same_id(const std::optional<std::string>& a, std::string_view b) { return a && !b.empty() && lower(*a) == lower(b); }

std::string cut8(std::string_view text) { return std::string(text.substr(0, 8)); }

const discovery::DiscoveredDevice* announced_as(const std::vector<discovery::DiscoveredDevice>& announced, std::string_view device_id) {
  for (const auto& d : announced)
    if (same_id(d.device_id, device_id)) return &d;
  return nullptr;
}

// The announcement a placed computer is dialled at: the one it was placed with while that one
// still names it, else the first that names it (another entry may copy a device id; a dial
// proves the device either way).
const discovery::DiscoveredDevice* announcement_of(const std::vector<discovery::DiscoveredDevice>& announced,
                                                   std::string_view device_id, const std::optional<std::string>& placed_at) {
  if (placed_at)
    for (const auto& d : announced)
      if (d.id == *placed_at && same_id(d.device_id, device_id)) return &d;
  return announced_as(announced, device_id);
}

// The discovery id `device_id` was placed with, if any.
std::optional<std::string> placed_discovery_id(const Placements& placements, std::string_view device_id) {
  for (const auto& [side, list] : placements.slots)
    for (const auto& c : list)
      if (same_id(c.device_id, device_id)) return c.discovery_id;
  return std::nullopt;
}

std::vector<std::string> trusted_ids(transport::TransportService& transport) {
  std::vector<std::string> ids;
  if (transport.trusted_store)
    for (const auto& d : pairing::list_trusted_devices(*transport.trusted_store)) ids.push_back(d.device_id);
  return ids;
}

// The peers that said they cannot be controlled (their runtime summary: no input injection, as
// in a Wayland session): their cards stay, their edges stay off.
std::vector<std::string> inputless_ids(transport::TransportService& transport) {
  std::vector<std::string> ids;
  for (const auto& s : transport::collect_transport_sessions(transport))
    if (s.state == transport::TransportSessionState::Authenticated && s.remote_device_id && s.remote_runtime &&
        !s.remote_runtime->injection_ready)
      ids.push_back(*s.remote_device_id);
  std::ranges::sort(ids);
  return ids;
}

std::vector<discovery::DiscoveredDevice> announced_devices(PlacementService& service) {
  std::vector<discovery::DiscoveredDevice> out;
  auto d = service.discovery.lock();
  if (!d) return out;
  if (auto state = d->state()->lock())
    for (const auto& [id, device] : (*state)->devices) out.push_back(device);
  return out;
}

// Whether one of the `heard` source IPs is the IP of `address`.
bool heard_at(const std::vector<std::string>& heard, std::string_view address) {
  if (heard.empty()) return false;
  auto ip = transport::parse_socket_address_ip(address);
  return ip && std::ranges::find(heard, ip->to_string()) != heard.end();
}

// Whether one of `sessions` is under way or authenticated with the device.
bool serves(const std::vector<transport::TransportSession>& sessions, std::string_view device_id, std::string_view discovery_id) {
  return std::ranges::any_of(sessions, [&](const transport::TransportSession& s) {
    return transport::is_active(s.state) && (same_id(s.remote_device_id, device_id) || (!s.remote_device_id && s.discovery_id == discovery_id));
  });
}

// Dial lines are limited per device like the other limited lines: announcements that flap
// cannot write over the log.
bool dial_line_admitted(PlacementService& service, std::string_view device_id, base::Instant now) {
  auto admitted = service.dial_log.admit(cut8(device_id), now);
  if (admitted.summary) log(*admitted.summary);
  return admitted.passed;
}

// Outside the coroutines: this compiler mishandles temporaries with destructors inside them.
uint64_t next_layout_revision(sharing::SharingService& sharing_service) {
  const sharing::SharingStatus now = sharing::sharing_status_snapshot(sharing_service);
  return now.layout_revision + 1;
}

void announce_change(PlacementService& service, const Placements&) {
  if (service.app) service.app->events().emit(kPlacementsChangedEvent, store_json(*service.store));
  service.changed.notify_all();
}

}  // namespace

bool ended_for_good(const transport::TransportSession& s) {
  using transport::SessionCloseReason;
  if (s.state != transport::TransportSessionState::Closed && s.state != transport::TransportSessionState::Failed) return false;
  // A local Disconnect is kept as a disconnect (and a dial cancelled because another session
  // serves the peer also closes as one): only the other side's deliberate end counts here.
  if (s.close_reason == SessionCloseReason::RemoteUserDisconnect || s.close_reason == SessionCloseReason::TrustRevoked) return true;
  return s.state == transport::TransportSessionState::Failed && s.error &&
         !transport::is_retryable_session_error(*s.error, 0, false);
}

std::string proven_form(std::string_view address) {
  auto ip = transport::parse_socket_address_ip(address);
  if (!ip) return {};
  return ip->is_v6() ? fmt::format("[{}]:{}", ip->to_string(), transport::kTransportPort)
                     : fmt::format("{}:{}", ip->to_string(), transport::kTransportPort);
}

std::vector<transport::ReconnectView> reconnect_views(const Placements& placements, const std::vector<std::string>& trusted,
                                                      const std::vector<transport::TransportSession>& sessions,
                                                      const std::vector<discovery::DiscoveredDevice>& announced,
                                                      const ReconnectMemory& memory) {
  using transport::TransportSessionState;
  std::vector<transport::ReconnectView> views;
  std::set<std::string> seen;
  for (const auto& [side, list] : placements.slots) {
    for (const auto& c : list) {
      if (!c.device_id || !seen.insert(lower(*c.device_id)).second) continue;
      const std::string& id = *c.device_id;
      // Every entry naming the device, the one it was placed with first; none of them decides
      // which device a session is, they only add addresses to try.
      std::vector<const discovery::DiscoveredDevice*> naming;
      if (const auto* placed_entry = announcement_of(announced, id, c.discovery_id)) naming.push_back(placed_entry);
      for (const auto& d : announced)
        if (same_id(d.device_id, id) && std::ranges::find(naming, &d) == naming.end()) naming.push_back(&d);
      const auto* device = naming.empty() ? nullptr : naming.front();
      transport::ReconnectView v;
      v.device_id = id;
      const bool is_trusted = std::ranges::any_of(trusted, [&](const std::string& t) { return lower(t) == lower(id); });
      v.wanted = is_trusted && !is_disconnected(placements, id, c.discovery_id.value_or("")) &&
                 !(device && is_disconnected(placements, "", device->id));
      const transport::TransportSession* latest_ended = nullptr;
      for (const auto& s : sessions) {
        auto dialled = memory.dialled.find(s.session_id);
        const bool for_device =
            same_id(s.remote_device_id, id) ||
            (!s.remote_device_id && ((dialled != memory.dialled.end() && lower(dialled->second) == lower(id)) ||
                                     std::ranges::any_of(naming, [&](const auto* d) { return same_id(s.discovery_id, d->id); })));
        if (!for_device) continue;
        if (s.state == TransportSessionState::Authenticated) v.authenticated = true;
        if (s.state == TransportSessionState::Connecting || s.state == TransportSessionState::Authenticating) v.attempt_running = true;
        if (!transport::is_active(s.state) && (!latest_ended || s.created_at_millis >= latest_ended->created_at_millis)) latest_ended = &s;
      }
      v.permanent_failure = latest_ended && ended_for_good(*latest_ended);
      v.proven = proven_addresses_of(placements, id);
      for (const auto* d : naming)
        for (const auto& a : d->addresses)
          if (std::ranges::find(v.announced, a) == v.announced.end()) v.announced.push_back(a);
      v.heard = std::ranges::any_of(v.proven, [&](const std::string& a) { return heard_at(memory.heard, a); }) ||
                std::ranges::any_of(v.announced, [&](const std::string& a) { return heard_at(memory.heard, a); });
      views.push_back(std::move(v));
    }
  }
  return views;
}

base::Task<base::Status> apply_stored_layout(PlacementServiceHandle service) {
  auto sharing_service = service->sharing.lock();
  auto transport_service = service->transport.lock();
  if (!sharing_service || !transport_service) co_return base::fail("ERR_PLACEMENTS_SERVICES_GONE");
  const Placements p = service->store->snapshot();
  const auto trusted = trusted_ids(*transport_service);
  const auto inputless = inputless_ids(*transport_service);
  transport_service.reset();
  sharing::EdgeLayout layout = layout_of(p, next_layout_revision(*sharing_service));
  std::erase_if(layout.placements, [&](const sharing::EdgePlacement& e) {
    const auto same = [&](const std::string& t) { return lower(t) == lower(e.device_id); };
    return std::ranges::none_of(trusted, same) || std::ranges::any_of(inputless, same);
  });
  if (!layout.placements.empty()) {
    auto permissions = service->permissions.lock();
    if (permissions) {
      if (auto allowed = app::require_input_monitoring(*permissions); !allowed)
        co_return base::fail("ERR_CAPTURE_PERMISSION_REQUIRED:" + allowed.error());
    }
    if (auto capture = service->capture.lock(); capture && !input::capture_status_snapshot(*capture).running) {
      if (auto started = input::start_capture_service(*capture); !started)
        co_return base::fail("ERR_CAPTURE_START_FAILED:" + started.error());
    }
  }
  if (service->applied_layout && *service->applied_layout == layout.placements) co_return base::Status{};
  if (auto current = sharing_service->layout.lock(); current && (*current)->placements == layout.placements) {
    service->applied_layout = layout.placements;
    co_return base::Status{};
  }
  const size_t placed = layout.placements.size();
  service->applied_layout = layout.placements;
  auto applied = co_await sharing::apply_sharing_layout(sharing_service, std::move(layout));
  if (!applied) {
    service->applied_layout.reset();
    co_return base::fail(applied.error());
  }
  log(fmt::format("event=layout_applied devices={}", placed));
  co_return base::Status{};
}

base::Task<base::Result<Placements>> save_placements(PlacementServiceHandle service, Placements next) {
  auto changed = service->store->update([&](Placements& p) {
    next.disconnected = p.disconnected;
    next.imported = p.imported;
    keep_proven_addresses(next, p);
    if (next == p) return false;
    p = next;
    return true;
  });
  if (!changed) co_return base::fail(changed.error());
  const Placements now = service->store->snapshot();
  if (*changed) announce_change(*service, now);  // the layout follows at the next step
  co_return now;
}

base::Task<base::Result<bool>> import_page_placements(PlacementServiceHandle service, Placements from_page) {
  bool layout_taken = false;
  auto changed = service->store->update([&](Placements& p) {
    if (p.imported) return false;
    const bool placed = std::ranges::any_of(p.slots, [](const auto& kv) { return !kv.second.empty(); });
    if (!placed) {
      keep_proven_addresses(from_page, p);
      p.slots = std::move(from_page.slots);
      p.preferred = std::move(from_page.preferred);
      layout_taken = true;
    }
    p.disconnected.insert(from_page.disconnected.begin(), from_page.disconnected.end());
    p.imported = true;
    return true;
  });
  if (!changed) co_return base::fail(changed.error());
  if (!*changed) co_return false;
  const Placements now = service->store->snapshot();
  log(fmt::format("event=page_placements_imported layout_taken={}", layout_taken));
  announce_change(*service, now);
  co_return layout_taken;
}

Held set_disconnected(PlacementService& service, const std::vector<std::string>& ids, bool disconnected) {
  const std::string before = service.store->not_kept();
  Held held = service.store->hold([&](Placements& p) {
    bool any = false;
    for (const auto& id : ids) {
      if (id.empty()) continue;
      any = (disconnected ? p.disconnected.insert(lower(id)).second : p.disconnected.erase(lower(id)) > 0) || any;
    }
    return any;
  });
  if (held.changed && !held.not_kept.empty() && held.not_kept != before)
    log(fmt::format("event=disconnect_not_kept disconnected={} error={}", disconnected, held.not_kept));
  if (held.changed) announce_change(service, service.store->snapshot());
  return held;
}

std::string begin_deliberate_disconnect(PlacementService& service, const std::string& session_id, const std::vector<std::string>& ids) {
  {
    std::lock_guard lock(service.mutex);
    service.ending_on_purpose.insert(session_id);
  }
  return set_disconnected(service, ids, true).not_kept;
}

void undo_deliberate_disconnect(PlacementService& service, const std::string& session_id, const std::vector<std::string>& ids) {
  (void)set_disconnected(service, ids, false);
  std::lock_guard lock(service.mutex);
  service.ending_on_purpose.erase(session_id);
}

base::Result<bool> note_proven_address(PlacementService& service, std::string_view device_id, std::string_view address) {
  return service.store->update([&](Placements& p) { return placement::note_proven_address(p, device_id, address); });
}

std::vector<std::string> proven_addresses(PlacementService& service, std::string_view device_id) {
  return proven_addresses_of(service.store->snapshot(), device_id);
}

void connect_now(PlacementService& service, const std::vector<std::string>& ids) {
  (void)set_disconnected(service, ids, false);
  {
    std::lock_guard lock(service.mutex);
    for (const auto& id : ids) service.rule.dial_now(id);
  }
  service.changed.notify_all();
}

std::optional<std::string> placed_device_of(PlacementService& service, std::string_view discovery_id) {
  if (discovery_id.empty()) return std::nullopt;
  const Placements p = service.store->snapshot();
  for (const auto& [side, list] : p.slots)
    for (const auto& c : list)
      if (c.device_id && (same_id(c.discovery_id, discovery_id) || lower(*c.device_id) == lower(discovery_id))) return c.device_id;
  return std::nullopt;
}

std::vector<std::string> reconnect_step(PlacementService& service, base::Instant now) {
  auto transport_service = service.transport.lock();
  if (!transport_service || transport_service->stop.load()) return {};
  const auto sessions = transport::collect_sessions_with_controller_edges(*transport_service);
  const auto announced = announced_devices(service);

  // At each crossing into this computer the controller is stored at the side its pointer entered
  // through, in place of any other card of it: a session that has no entry edge now (the pointer
  // went back) is forgotten, so that its next crossing is stored again.
  bool moved = false;
  {
    std::lock_guard lock(service.mutex);
    std::erase_if(service.entered, [&](const auto& kv) {
      return std::ranges::none_of(sessions, [&](const transport::TransportSession& s) {
        return s.session_id == kv.first && s.controller_edge.has_value();
      });
    });
    for (const auto& s : sessions) {
      // Either direction: the session that survives may have been dialled by either computer.
      if (s.state != transport::TransportSessionState::Authenticated || !s.controller_edge || !s.remote_device_id) continue;
      auto it = service.entered.find(s.session_id);
      if (it != service.entered.end() && it->second == *s.controller_edge) continue;
      service.entered[s.session_id] = *s.controller_edge;
      const auto* device = announced_as(announced, *s.remote_device_id);
      // The mark the session proved; only an older peer's comes from an announcement of its id.
      std::string platform = s.remote_platform.value_or(device ? device->platform : "unknown");
      PlacedComputer controller{*s.remote_device_id, s.remote_name.value_or(""), platform, s.remote_device_id,
                                         device ? std::optional(device->id) : s.discovery_id};
      auto changed = service.store->update(
          [&](Placements& p) { return keep_controller_on_side(p, controller, *s.controller_edge); });
      if (changed && *changed) {
        moved = true;
        log(fmt::format("event=controller_kept_on_side device={} side={}", cut8(*s.remote_device_id),
                        sharing::edge_direction_name(*s.controller_edge)));
      }
    }
  }
  // The other side's deliberate disconnect is kept like this side's, across restarts; a session
  // that authenticates (connected by hand on either computer) ends it.
  std::vector<std::string> remote_ends, reconnected;
  {
    std::lock_guard lock(service.mutex);
    std::erase_if(service.ending_on_purpose, [&](const std::string& id) {
      return std::ranges::none_of(sessions, [&](const transport::TransportSession& s) { return s.session_id == id && transport::is_active(s.state); });
    });
    for (const auto& s : sessions) {
      if (!s.remote_device_id) continue;
      if (s.close_reason == transport::SessionCloseReason::RemoteUserDisconnect && service.remote_ends_seen.insert(s.session_id).second) {
        remote_ends.push_back(*s.remote_device_id);
        if (s.discovery_id) remote_ends.push_back(*s.discovery_id);
      }
      if (s.state == transport::TransportSessionState::Authenticated && !service.ending_on_purpose.contains(s.session_id)) {
        reconnected.push_back(*s.remote_device_id);
        if (s.discovery_id) reconnected.push_back(*s.discovery_id);
      }
    }
  }
  if (!remote_ends.empty()) (void)set_disconnected(service, remote_ends, true);
  if (!reconnected.empty()) {
    const Placements before = service.store->snapshot();
    if (std::ranges::any_of(reconnected, [&](const std::string& id) { return is_disconnected(before, id); }))
      (void)set_disconnected(service, reconnected, false);
  }
  // Where each placed device proved itself (a session that authenticated, either direction),
  // kept with its places.
  for (const auto& s : sessions)
    if (s.state == transport::TransportSessionState::Authenticated && s.remote_device_id)
      if (auto at = proven_form(s.remote_address); !at.empty()) (void)note_proven_address(service, *s.remote_device_id, at);
  const Placements placements = service.store->snapshot();
  if (moved) announce_change(service, placements);

  transport::ReconnectActions actions;
  {
    std::lock_guard lock(service.mutex);
    // Which of the rule's sessions still exist.
    std::erase_if(service.memory.dialled, [&](const auto& kv) {
      return std::ranges::none_of(sessions, [&](const transport::TransportSession& s) { return s.session_id == kv.first; });
    });
    service.memory.heard = transport_service->heard.take();
    const auto views = reconnect_views(placements, trusted_ids(*transport_service), sessions, announced, service.memory);
    service.memory.heard.clear();
    actions = service.rule.step(views, now);
    for (const auto& v : views)
      if (v.heard && v.wanted && !v.authenticated && !v.attempt_running && dial_line_admitted(service, v.device_id, now))
        log(fmt::format("event=reconnect_heard device={}", cut8(v.device_id)));
  }
  for (const auto& d : actions.redial) {
    if (dial_line_admitted(service, d.device_id, now))
      log(fmt::format("event=reconnect_redial device={} candidates={}", cut8(d.device_id), d.addresses.size()));
    transport::redial_outgoing_for_device(*transport_service, d.device_id, d.addresses);
  }
  std::vector<std::string> dialled;
  for (const auto& d : actions.dial) {
    const std::string& id = d.device_id;
    dialled.push_back(id);
    // The session's discovery id is only a label: the entry naming the device, else the one it
    // was placed with.
    const auto placed_at = placed_discovery_id(placements, id);
    const auto* device = announcement_of(announced, id, placed_at);
    const std::string label = device ? device->id : placed_at.value_or("");
    uint32_t failures = 0;
    {
      std::lock_guard lock(service.mutex);
      failures = service.rule.failures(id);
    }
    const bool logged = dial_line_admitted(service, id, now);
    if (logged)
      log(fmt::format("event=reconnect_dial device={} discovery={} failures={} candidates={}", cut8(id), cut8(label), failures,
                      d.addresses.size()));
    auto st = transport::connect_transport_endpoint(transport_service, transport::DialTarget{d.addresses, id}, label);
    if (!st && logged) log(fmt::format("event=reconnect_dial_refused device={} error={}", cut8(id), st.error()));
    // The session this dial admitted, or one that serves the device already.
    std::optional<std::string> started;
    if (st)
      for (const auto& s : st->sessions)
        if (s.direction == transport::TransportDirection::Outgoing && transport::is_active(s.state) &&
            std::ranges::none_of(sessions, [&](const transport::TransportSession& o) { return o.session_id == s.session_id; }))
          started = s.session_id;
    std::lock_guard lock(service.mutex);
    if (started) service.memory.dialled[*started] = id;
    // No session to follow (refused, or reused one that serves another device): the rule counts
    // it as an attempt that ended and waits out its backoff.
    else if (!st || !serves(st->sessions, id, label)) service.rule.dial_refused(id, now);
  }
  return dialled;
}

namespace {

// Resolves when the waiter is woken; `owner` keeps its Notify alive for the wait.
base::Task<void> woken(std::shared_ptr<base::Notify> owner, base::Notify::Waiter waiter) {
  (void)owner;
  (void)co_await waiter.wait();
}

// Resolves at `at`; none: only when cancelled.
base::Task<void> sleep_until(std::shared_ptr<control::ControlClock> clock, std::optional<base::Instant> at) {
  if (at) {
    (void)co_await clock->sleep_until(*at);
    co_return;
  }
  base::Notify never;
  (void)co_await never.wait();
}

// The change signals of what a step reads besides the store, each shared with its owner.
struct Signals {
  std::shared_ptr<base::Notify> sessions, announcements, trusted, heard;
};

Signals signals_of(PlacementService& service) {
  Signals out;
  if (auto t = service.transport.lock()) {
    out.sessions = t->status_changed;
    out.heard = t->source_heard;
    if (t->trusted_store) out.trusted = t->trusted_store->changed;
  }
  if (auto d = service.discovery.lock())
    if (auto state = d->state()->lock()) out.announcements = (*state)->changed;
  for (auto* n : {&out.sessions, &out.announcements, &out.trusted, &out.heard})
    if (!*n) *n = std::make_shared<base::Notify>();
  return out;
}

// What the layout was last applied from: the stored slots and the number of trusted devices.
struct LayoutSource {
  std::map<sharing::EdgeDirection, std::vector<PlacedComputer>> slots;
  size_t trusted = 0;
  std::vector<std::string> inputless;
  bool operator==(const LayoutSource&) const = default;
};

LayoutSource layout_source(PlacementService& service) {
  LayoutSource out;
  out.slots = service.store->snapshot().slots;
  if (auto t = service.transport.lock()) {
    out.trusted = trusted_ids(*t).size();
    out.inputless = inputless_ids(*t);
  }
  return out;
}

std::optional<base::Instant> next_wake(PlacementService& service, std::optional<base::Instant> layout_retry_at) {
  std::optional<base::Instant> wake;
  {
    std::lock_guard lock(service.mutex);
    wake = service.rule.next_due();
  }
  if (layout_retry_at && (!wake || *layout_retry_at < *wake)) wake = layout_retry_at;
  return wake;
}

base::Task<void> reconnect_loop(PlacementServiceHandle service) {
  using namespace asio::experimental::awaitable_operators;
  // The layout is applied at start and after every change of the slots, of the trusted devices or
  // of the peers that cannot be controlled;
  // one that could not be applied (no permission yet) is tried again after kLayoutRetry.
  bool pending = true;
  std::optional<base::Instant> layout_retry_at;
  std::optional<LayoutSource> applied;
  auto clock = service->clock ? service->clock : control::control_clock();
  while (!service->stop.load()) {
    // Every waiter is taken before the step reads what it guards: a change from here on ends the wait.
    const Signals sig = signals_of(*service);
    auto own = service->changed.subscribe();
    auto sessions = sig.sessions->subscribe();
    auto announcements = sig.announcements->subscribe();
    auto trusted = sig.trusted->subscribe();
    auto heard = sig.heard->subscribe();
    if (service->stop.load()) break;

    if (auto source = layout_source(*service); !applied || source != *applied) {
      applied = std::move(source);
      pending = true;
      layout_retry_at.reset();
    }
    if (service->sharing.expired()) pending = false;  // nothing to apply a layout to
    if (pending && (!layout_retry_at || clock->now() >= *layout_retry_at)) {
      const std::string before = service->layout_error;
      auto done = co_await apply_stored_layout(service);
      pending = !done;
      layout_retry_at.reset();
      if (pending) layout_retry_at = clock->now() + kLayoutRetry;
      service->layout_error = done ? std::string() : done.error();
      if (!done && service->layout_error != before) log("event=layout_not_applied error=" + service->layout_error);
    }
    // What the file could not take is written again once the folder allows.
    std::optional<base::Instant> save_retry_at;
    if (!service->store->not_kept().empty()) {
      if (service->store->save_again()) announce_change(*service, service->store->snapshot());
      else save_retry_at = clock->now() + kSaveRetry;
    }
    (void)reconnect_step(*service, clock->now());

    auto wake = next_wake(*service, pending ? layout_retry_at : std::nullopt);
    if (save_retry_at && (!wake || *save_retry_at < *wake)) wake = save_retry_at;
    auto due = sleep_until(clock, wake);
    auto by_store = woken(nullptr, std::move(own));
    auto by_sessions = woken(sig.sessions, std::move(sessions));
    auto by_announcements = woken(sig.announcements, std::move(announcements));
    auto by_trust = woken(sig.trusted, std::move(trusted));
    auto by_hearing = woken(sig.heard, std::move(heard));
    (void)co_await (std::move(due) || std::move(by_store) || std::move(by_sessions) || std::move(by_announcements) ||
                    std::move(by_trust) || std::move(by_hearing));
  }
}

}  // namespace

void stop_placement_service(PlacementService& service) {
  service.stop.store(true);
  service.changed.notify_all();
}

void start_placement_service(PlacementServiceHandle service) {
  auto strand = asio::make_strand(service->executor);
  asio::co_spawn(strand, reconnect_loop(std::move(service)), asio::detached);
}

}  // namespace danvelo::placement
