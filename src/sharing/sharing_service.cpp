#include "sharing/sharing_service.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/async_timer.h"
#include "base/unicode.h"
#include "control/control_session.h"
#include "control/handoff_service.h"
#include "control/leased_input.h"
#include "control/pointer_route.h"
#include "diagnostics/log.h"
#include "input/capture_shared.h"
#include "input/capture_service.h"
#include "input/pointer_motion.h"
#include "platform/desktop.h"
#include "platform/input_injection.h"
#include "sharing/display_geometry.h"
#include "transport/transport_queries.h"
#include "transport/transport_service.h"

namespace danvelo::sharing {
namespace json = base::json;
using std::chrono::milliseconds;

namespace {

void log_sharing(std::string message) { diagnostics::log_line(kSharingLogTarget, std::move(message)); }

uint64_t saturating_increment(std::atomic<uint64_t>& counter) {
  uint64_t cur = counter.load();
  for (;;) {
    uint64_t next = cur == std::numeric_limits<uint64_t>::max() ? cur : cur + 1;
    if (counter.compare_exchange_weak(cur, next)) return next;
  }
}

void store_last_error(SharingService& s, std::optional<std::string> value) {
  if (auto g = s.last_error.lock()) **g = std::move(value);
}

void clear_pointer_binding(SharingService& s) {
  std::unique_lock lock(s.pointer_route.mutex);
  if (!s.pointer_route.poisoned.load()) s.pointer_route.value.reset();
}

std::optional<SharingRoute> copy_route(SharingService& s) {
  auto g = s.route.lock();
  if (!g) return std::nullopt;
  return **g;
}

// The edge line's coordinate across the edge and the position along it.
std::pair<double, double> across_and_along(EdgeDirection d, double x, double y) {
  return d == EdgeDirection::Left || d == EdgeDirection::Right ? std::pair{x, y} : std::pair{y, x};
}

struct EntryCandidate {
  std::string device_id;
  EdgeDirection direction = EdgeDirection::Left;
  std::vector<ExposedSegment> segments;
  std::vector<EdgeMonitorRect> monitor_rects;
  uint64_t order = 0;
  uint64_t side_count = 0;
  double entry_ratio = 0;
  uint64_t revision = 0;
};

void spawn(SharingService& s, base::Task<void> task) { asio::co_spawn(s.executor, std::move(task), asio::detached); }

}  // namespace

// ---- names and JSON

const char* sharing_phase_name(SharingPhase p) {
  switch (p) {
    case SharingPhase::Local: return "local";
    case SharingPhase::Entering: return "entering";
    case SharingPhase::Remote: return "remote";
    case SharingPhase::Returning: return "returning";
    case SharingPhase::Blocked: return "blocked";
  }
  return "blocked";
}

const char* sharing_phase_debug_name(SharingPhase p) {
  switch (p) {
    case SharingPhase::Local: return "Local";
    case SharingPhase::Entering: return "Entering";
    case SharingPhase::Remote: return "Remote";
    case SharingPhase::Returning: return "Returning";
    case SharingPhase::Blocked: return "Blocked";
  }
  return "Blocked";
}

EdgeDirection opposite_edge(EdgeDirection d) {
  switch (d) {
    case EdgeDirection::Left: return EdgeDirection::Right;
    case EdgeDirection::Right: return EdgeDirection::Left;
    case EdgeDirection::Top: return EdgeDirection::Bottom;
    case EdgeDirection::Bottom: return EdgeDirection::Top;
  }
  return EdgeDirection::Right;
}

std::string short_label(std::string_view id) {
  if (id.size() <= 8) return std::string(id);
  // A continuation byte at the cut means the 8 bytes end inside a character.
  if ((static_cast<unsigned char>(id[8]) & 0xC0) == 0x80) return std::string(id);
  return std::string(id.substr(0, 8));
}

namespace {
json::Value optional_text(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }
}  // namespace

json::Value sharing_status_json(const SharingStatus& st) {
  json::Value monitors = json::Value::array();
  for (const auto& r : st.edge_monitors) monitors.push_back(json::Value{{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}});
  json::Value segments = json::Value::array();
  for (const auto& v : st.edge_segments)
    segments.push_back(json::Value{{"direction", edge_direction_name(v.direction)},
                                   {"normal", v.normal},
                                   {"start", v.start},
                                   {"end", v.end},
                                   {"monitorIndex", v.monitor_index},
                                   {"order", v.order},
                                   {"deviceId", v.device_id}});
  json::Value ids = json::Value::array();
  for (const auto& id : st.configured_device_ids) ids.push_back(id);
  json::Value out = json::Value::object();
  out["phase"] = sharing_phase_name(st.phase);
  out["active"] = st.active;
  out["sessionId"] = optional_text(st.session_id);
  out["remoteDeviceId"] = optional_text(st.remote_device_id);
  out["remoteName"] = optional_text(st.remote_name);
  out["reliableEventsSent"] = st.reliable_events_sent;
  out["pointerEventsSent"] = st.pointer_events_sent;
  out["routeEpoch"] = st.route_epoch;
  out["edgeArmed"] = st.edge_armed;
  out["edgeDirection"] = st.edge_direction ? json::Value(edge_direction_name(*st.edge_direction)) : json::Value(nullptr);
  out["localMonitorId"] = nullptr;
  out["lastError"] = optional_text(st.last_error);
  out["layoutRevision"] = st.layout_revision;
  out["configuredDeviceIds"] = std::move(ids);
  out["edgeMonitors"] = std::move(monitors);
  out["edgeSegments"] = std::move(segments);
  json::Value unreachable = json::Value::array();
  for (const auto& id : st.unreachable_session_ids) unreachable.push_back(id);
  out["unreachableSessionIds"] = std::move(unreachable);
  out["statusRevision"] = st.status_revision;
  return out;
}

base::Result<std::string> sharing_status_to_json(const SharingStatus& status) {
  try {
    return json::dump_compact(sharing_status_json(status));
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
}

std::vector<EdgeSegmentView> cut_segments_into_shares(const std::vector<EdgeSegmentGroup>& groups,
                                                      const std::vector<EdgePlacement>& placements) {
  std::vector<EdgeSegmentView> out;
  for (const auto& group : groups) {
    uint64_t k_count = 0;
    for (const auto& p : placements) k_count += p.direction == group.direction;
    if (k_count == 0) continue;
    double total = 0;
    for (const auto& s : group.segments) total += s.end - s.start;
    const double share = total / static_cast<double>(k_count);
    double m = 0;
    for (const auto& s : group.segments) {
      const double len = s.end - s.start;
      for (const auto& p : placements) {
        if (p.direction != group.direction) continue;
        const double k = static_cast<double>(p.order);
        const double lo = std::max(m, k * share);
        const double hi = std::min(m + len, (k + 1) * share);
        if (hi > lo)
          out.push_back({group.direction, s.normal, s.start + (lo - m), s.start + (hi - m), s.monitor_index, p.order, p.device_id});
      }
      m += len;
    }
  }
  return out;
}

// ---- the service

SharingService::SharingService(base::Executor ex, runtime::AppHandle* app_handle, SharingPorts p,
                               std::shared_ptr<const base::Clock> c)
    : executor(std::move(ex)),
      app(app_handle),
      ports(std::move(p)),
      clock(std::move(c)),
      forwarder_tx(std::make_shared<base::Channel<ForwarderMessage>>(kForwarderCapacity)) {}

SharingPorts transport_sharing_ports(std::shared_ptr<transport::TransportService> t) {
  SharingPorts p;
  p.has_live_sessions = [t] { return transport::has_live_sessions(*t); };
  p.find_session_for_device = [t](std::string_view id) { return transport::find_authenticated_session_for_device(*t, id); };
  p.find_session_snapshot = [t](std::string_view id) { return transport::find_session_snapshot(*t, id); };
  p.session_close_reason = [t](std::string_view id) { return transport::session_close_reason(*t, id); };
  p.find_route_handles = [t](std::string_view id) -> std::optional<RouteHandles> {
    auto live = t->live.lock();
    if (!live) return std::nullopt;
    auto it = (*live)->find(std::string(id));
    if (it == (*live)->end()) return std::nullopt;
    return RouteHandles{it->second.pointer, it->second.control};
  };
  p.session_input_lease_ready = [t](std::string_view id) { return transport::find_session_handles(*t, id); };
  p.take_peer_boundary = [t](std::string_view id) { return transport::session_control_state(*t, id); };
  p.request_pointer_handoff = [t](std::string id, uint64_t epoch, uint8_t edge, double position) {
    return control::request_pointer_handoff(t, std::move(id), epoch, edge, position);
  };
  p.release_peer_lease = [t](std::string id, uint64_t epoch) -> base::Task<base::Status> {
    bool live_now = false;
    {
      auto live = t->live.lock();
      if (!live) co_return base::fail("ERR_TRANSPORT_ACTIVE_SESSION_LOCKED");
      live_now = (*live)->contains(id);
    }
    if (live_now) co_return co_await control::cancel_pointer_handoff(t, std::move(id), epoch);
    // A peer that ended the session on purpose released its lease with it: local at once.
    if (transport::closed_by_peer_on_purpose(transport::session_close_reason(*t, id))) {
      control::forget_release_credential(*t, std::string(id));
      co_return base::Status{};
    }
    co_return co_await control::await_release_credential_expiry(t, std::move(id), epoch);
  };
  p.send_leased_input = [t](std::string id, uint64_t epoch, input::InputEvent event) -> base::Task<base::Status> {
    std::shared_ptr<control::ControlSession> control;
    {
      auto live = t->live.lock();
      if (!live) co_return base::fail("ERR_TRANSPORT_ACTIVE_SESSION_LOCKED");
      auto it = (*live)->find(id);
      if (it == (*live)->end() || !it->second.control) co_return base::fail("ERR_TRANSPORT_NO_AUTHED_SESSION");
      control = it->second.control;
    }
    auto sent = co_await control::send_leased_input(std::move(control), epoch, std::move(event));
    if (!sent) co_return base::fail(sent.error().display());
    co_return base::Status{};
  };
  p.accumulate_pointer_motion = [](control::PointerRoute& route, uint64_t epoch, int32_t dx, int32_t dy) -> base::Status {
    auto r = control::accumulate_pointer_motion(route, epoch, dx, dy);
    if (!r) return base::fail(control::datagram_error_text(r.error()));
    return {};
  };
  p.capture_remote_control_active = [] { return input::capture_shared().remote_control_active.load(); };
  p.capture_force_enable_remote_control = [] { input::capture_force_enable_remote_control(); };
  p.capture_force_disable_remote_control = [] { input::capture_force_disable_remote_control(); };
  p.local_buttons_held = [] {
    auto& in = *platform::desktop()->input;
    // Left, right, middle, back, forward.
    for (uint8_t vk : {uint8_t{0x01}, uint8_t{0x02}, uint8_t{0x04}, uint8_t{0x05}, uint8_t{0x06}})
      if (in.async_key_down(vk)) return true;
    return false;
  };
  return p;
}

SharingStatus sharing_status_snapshot(SharingService& s) {
  SharingStatus out;
  std::lock_guard order(s.snapshot_order);
  out.status_revision = ++s.status_revision;
  std::optional<SharingRoute> route = copy_route(s);
  {
    auto edge = s.edge.lock();
    auto layout = s.layout.lock();
    {
      auto phase = s.phase.lock();
      out.phase = phase ? **phase : SharingPhase::Blocked;
    }
    if (route) {
      out.active = s.ports.capture_remote_control_active && s.ports.capture_remote_control_active();
      out.session_id = route->session_id;
      out.remote_device_id = route->remote_device_id;
      out.remote_name = route->remote_name;
      out.route_epoch = route->epoch;
    }
    out.reliable_events_sent = s.reliable_events_sent.load();
    out.pointer_events_sent = s.pointer_events_sent.load();
    if (layout) {
      const LayoutState& l = **layout;
      out.layout_revision = l.revision;
      out.edge_armed = !l.placements.empty() && !l.segment_groups.empty();
      for (const auto& p : l.placements) out.configured_device_ids.push_back(p.device_id);
      out.edge_monitors = l.monitor_rects;
      out.edge_segments = cut_segments_into_shares(l.segment_groups, l.placements);
    }
    if (edge && **edge) out.edge_direction = (**edge)->direction;
    if (auto err = s.last_error.lock()) out.last_error = **err;
  }
  if (auto u = s.unanswered.lock())
    for (const auto& [id, heard] : **u) out.unreachable_session_ids.push_back(id);
  return out;
}

void emit_sharing_status(SharingService& s) {
  if (!s.app) return;
  auto snapshot = sharing_status_snapshot(s);
  try {
    (void)s.app->events().emit(kSharingStatusEvent, sharing_status_json(snapshot));
  } catch (...) {
  }
}

void set_sharing_phase(SharingService& s, SharingPhase p) {
  auto g = s.phase.lock();
  if (!g) return;
  if (**g != p) log_sharing(fmt::format("event=phase_changed from={} to={}", sharing_phase_debug_name(**g), sharing_phase_debug_name(p)));
  **g = p;
}

base::Status arm_sharing_target(SharingService& s, const transport::TransportSession& session) {
  const uint64_t epoch = saturating_increment(s.route_epoch_counter);
  if (!session.generation) return base::fail("ERR_SHARING_NO_EPOCH");
  auto handles = s.ports.find_route_handles ? s.ports.find_route_handles(session.session_id) : std::nullopt;
  if (!handles || !handles->pointer) return base::fail("ERR_SHARING_POINTER_NOT_READY");
  auto g = s.route.lock();
  if (!g) return base::fail("ERR_SHARING_TARGET_LOCKED");
  **g = SharingRoute{session.session_id, *session.generation, session.remote_device_id, session.remote_name, epoch};
  {
    std::unique_lock lock(s.pointer_route.mutex);
    if (!s.pointer_route.poisoned.load()) s.pointer_route.value = PointerRouteBinding{session.session_id, handles->pointer, handles->control, epoch};
  }
  s.watchdog_wake->notify_all();
  log_sharing(fmt::format("event=target_selected session={} epoch={}", short_label(session.session_id), epoch));
  s.reliable_events_sent.store(0);
  s.pointer_events_sent.store(0);
  store_last_error(s, std::nullopt);
  return {};
}

void clear_sharing_error_body(SharingService& s) {
  store_last_error(s, std::nullopt);
  emit_sharing_status(s);
}

void on_topology_changed(const SharingServiceHandle& service) {
  SharingService& s = *service;
  auto geometry = compute_edge_geometry();
  bool changed = false;
  {
    auto layout = s.layout.lock();
    if (!layout) {
      changed = true;
    } else if (geometry) {
      changed = !display_rects_equal((*layout)->monitor_rects, geometry->monitor_rects);
      (*layout)->monitor_rects = std::move(geometry->monitor_rects);
      (*layout)->segment_groups = std::move(geometry->segment_groups);
    } else {
      (*layout)->segment_groups.clear();
      store_last_error(s, geometry.error());
      changed = true;
    }
  }
  if (changed && (s.remote_active.load() || s.transition_pending.load())) fail_sharing(service, "ERR_SHARING_TOPOLOGY_CHANGED");
  emit_sharing_status(s);
}

bool target_not_in_layout(const std::optional<std::string>& target, const std::vector<EdgePlacement>& placements) {
  if (!target) return false;
  return std::none_of(placements.begin(), placements.end(), [&](const EdgePlacement& p) { return p.device_id == *target; });
}

// ---- layout installation

base::Task<base::Result<SharingStatus>> apply_sharing_layout(SharingServiceHandle service, EdgeLayout layout) {
  SharingService& s = *service;
  if (auto valid = validate_edge_layout(layout, kLayoutMaxDevices, kLayoutSideCapacity); !valid) co_return base::fail(valid.error());
  EdgeGeometry geometry;
  if (!layout.placements.empty()) {
    auto computed = compute_edge_geometry();
    if (!computed) co_return base::fail(computed.error());
    geometry = std::move(*computed);
  }
  auto command = co_await s.control_command_lock.lock();
  {
    auto l = s.layout.lock();
    if (!l) co_return base::fail("ERR_LAYOUT_LOCK_FAILED");
    if ((*l)->revision == layout.revision && (*l)->placements == layout.placements) {
      l->release();
      co_return sharing_status_snapshot(s);
    }
    if (layout.revision <= (*l)->revision) co_return base::fail("ERR_LAYOUT_REVISION_OUTDATED");
  }
  std::optional<std::string> target;
  {
    auto r = s.route.lock();
    if (!r) co_return base::fail("ERR_SHARING_TARGET_UNAVAILABLE");
    if (**r) target = (**r)->remote_device_id;
  }
  if (target_not_in_layout(target, layout.placements)) {
    s.transition_pending.store(true);
    auto disabled = co_await force_disable_remote_control(service);
    s.transition_pending.store(false);
    if (!disabled) co_return base::fail(disabled.error());
  }
  {
    auto l = s.layout.lock();
    if (!l) co_return base::fail("ERR_SHARING_LAYOUT_LOCKED");
    (*l)->placements = std::move(layout.placements);
    (*l)->revision = layout.revision;
    (*l)->monitor_rects = std::move(geometry.monitor_rects);
    (*l)->segment_groups = std::move(geometry.segment_groups);
  }
  log_sharing(fmt::format("event=layout_configured revision={} devices={}", sharing_status_snapshot(s).layout_revision,
                          sharing_status_snapshot(s).configured_device_ids.size()));
  emit_sharing_status(s);
  co_return sharing_status_snapshot(s);
}

// ---- edge entry and handoff

namespace {

bool on_any_segment(const std::vector<EdgeSegmentGroup>& groups, double x, double y) {
  for (const auto& g : groups)
    for (const auto& seg : g.segments) {
      auto [across, along] = across_and_along(seg.direction, x, y);
      if (std::fabs(across - seg.normal) <= kEntryTolerance && seg.start <= along && along <= seg.end) return true;
    }
  return false;
}

bool still_at_edge(const EntryCandidate& c, double x, double y) {
  for (const auto& seg : c.segments) {
    auto [across, along] = across_and_along(c.direction, x, y);
    if (std::fabs(across - seg.normal) <= kEntryTolerance && seg.start - kHandoffEdgeSlack <= along &&
        along <= seg.end + kHandoffEdgeSlack)
      return true;
  }
  return false;
}

// When the peer of `session_id` was last heard from; none when unknown.
std::optional<base::Instant> last_heard(SharingService& s, std::string_view session_id) {
  auto handles = s.ports.find_route_handles ? s.ports.find_route_handles(session_id) : std::nullopt;
  if (!handles || !handles->control || !handles->control->last_received) return std::nullopt;
  auto g = handles->control->last_received->lock();
  if (!g) return std::nullopt;
  return **g;
}

// A handoff went unanswered: the edge refuses toward that session until its peer is heard again.
void mark_unanswered(SharingService& s, const std::string& session_id) {
  const auto heard = last_heard(s, session_id);
  if (!heard) return;
  if (auto u = s.unanswered.lock()) (**u)[session_id] = *heard;
  log_sharing(fmt::format("event=edge_refused_until_peer_answers session={}", short_label(session_id)));
}

// Whether the edge refuses toward `session_id`; a peer heard from since is let through again.
bool refuses_unanswered(SharingService& s, const std::string& session_id) {
  std::optional<base::Instant> marked;
  {
    auto u = s.unanswered.lock();
    if (!u) return false;
    auto it = (*u)->find(session_id);
    if (it == (*u)->end()) return false;
    marked = it->second;
  }
  const auto heard = last_heard(s, session_id);
  if (heard && *heard == *marked) return true;
  if (auto u = s.unanswered.lock()) (*u)->erase(session_id);
  log_sharing(fmt::format("event=edge_peer_heard_again session={}", short_label(session_id)));
  emit_sharing_status(s);
  return false;
}

base::Task<void> edge_handoff_task(SharingServiceHandle service, uint64_t generation, EntryCandidate c,
                                   transport::TransportSession session) {
  SharingService& s = *service;
  auto command = co_await s.control_command_lock.lock();
  bool armed = false;
  bool handoff_requested = false;
  auto run = [&]() -> base::Task<base::Status> {
    if (s.control_request_generation.load() != generation) co_return base::fail("ERR_HANDOFF_CANCELLED");
    if (s.remote_active.load()) co_return base::fail("ERR_HANDOFF_STATE_CHANGED");
    {
      auto l = s.layout.lock();
      if (!l) co_return base::fail("ERR_SHARING_LAYOUT_LOCKED");
      const auto now = s.clock->now();
      if ((*l)->must_leave_edge || ((*l)->cooldown_until && now < *(*l)->cooldown_until)) co_return base::fail("ERR_HANDOFF_LEAVE_EDGE");
      if ((*l)->revision != c.revision || !display_rects_equal((*l)->monitor_rects, c.monitor_rects))
        co_return base::fail("ERR_HANDOFF_LAYOUT_CHANGED");
    }
    if (auto injection = require_remote_injection(session.remote_runtime); !injection) co_return injection;
    if (!s.ports.session_input_lease_ready(session.session_id)) co_return base::fail("ERR_SHARING_UNSUPPORTED_EDGE_HANDOFF");
    if (auto armed_now = arm_sharing_target(s, session); !armed_now) co_return armed_now;
    armed = true;
    set_sharing_phase(s, SharingPhase::Entering);
    emit_sharing_status(s);
    std::optional<SharingRoute> route;
    {
      auto r = s.route.lock();
      if (!r) co_return base::fail("ERR_SHARING_TARGET_LOCKED");
      route = **r;
    }
    if (!route) co_return base::fail("ERR_SHARING_NO_TARGET");
    handoff_requested = true;
    // On the control wire the sides are 1 to 4 (0 is none).
    const auto entry_edge = static_cast<uint8_t>(static_cast<uint8_t>(opposite_edge(c.direction)) + 1);
    if (auto handed = co_await s.ports.request_pointer_handoff(route->session_id, route->epoch, entry_edge, c.entry_ratio); !handed)
      co_return handed;
    if (s.control_request_generation.load() != generation) co_return base::fail("ERR_HANDOFF_CANCELLED");
    if (s.ports.local_buttons_held()) co_return base::fail("ERR_HANDOFF_KEYS_PRESSED");
    auto pos = input::current_pointer_position();
    if (!pos) co_return base::fail(pos.error());
    if (!still_at_edge(c, pos->x, pos->y)) co_return base::fail("ERR_HANDOFF_LEFT_EDGE");
    {
      auto l = s.layout.lock();
      if (!l) co_return base::fail("ERR_SHARING_LAYOUT_LOCKED");
      if ((*l)->segment_groups.empty() || !display_rects_equal((*l)->monitor_rects, c.monitor_rects) || (*l)->revision != c.revision)
        co_return base::fail("ERR_HANDOFF_LAYOUT_CHANGED");
    }
    auto rects = sorted_display_rects();
    if (!rects) co_return base::fail(rects.error());
    if (!display_rects_equal(*rects, c.monitor_rects)) co_return base::fail("ERR_HANDOFF_DISPLAY_CHANGED");
    {
      auto e = s.edge.lock();
      if (!e) co_return base::fail("ERR_SHARING_EDGE_LOCKED");
      **e = ArmedEdge{c.segments, c.monitor_rects, c.order, c.side_count, c.entry_ratio, c.entry_ratio, c.direction};
    }
    s.remote_active.store(true);
    s.ports.capture_force_enable_remote_control();
    if (s.control_request_generation.load() != generation) co_return base::fail("ERR_HANDOFF_CANCELLED");
    set_sharing_phase(s, SharingPhase::Remote);
    co_return base::Status{};
  };
  auto outcome = co_await run();
  if (!outcome) {
    std::string error = outcome.error();
    if (handoff_requested || armed) {
      // Once a route is armed the attempt ends through the forced disable, never half-armed.
      if (error.find("ERR_TRANSPORT_HANDOFF_TIMEOUT") != std::string::npos) mark_unanswered(s, session.session_id);
      if (auto disabled = co_await force_disable_remote_control(service); !disabled) error += "\xEF\xBC\x9B" + disabled.error();
      record_sharing_failure(s, error);
    } else if (!s.remote_active.load()) {
      store_last_error(s, error);
      if (auto l = s.layout.lock()) (*l)->cooldown_until = s.clock->now() + kHandoffFailureCooldown;
    }
  }
  emit_sharing_status(s);
  s.transition_pending.store(false);
}

}  // namespace

base::Status observe_local_pointer(const SharingServiceHandle& service, double x, double y, int32_t dx, int32_t dy) {
  SharingService& s = *service;
  if (!s.ports.has_live_sessions()) return {};
  if (s.remote_active.load() || s.transition_pending.load()) return {};
  std::optional<EntryCandidate> candidate;
  {
    auto l = s.layout.lock();
    if (!l) return base::fail("ERR_SHARING_LAYOUT_LOCKED");
    LayoutState& st = **l;
    const auto now = s.clock->now();
    if (st.must_leave_since && now - *st.must_leave_since > kMustLeaveTimeout) {
      st.must_leave_edge = false;
      st.must_leave_since.reset();
    }
    if (!on_any_segment(st.segment_groups, x, y)) {
      st.must_leave_edge = false;
      st.must_leave_since.reset();
    } else if (st.must_leave_edge) {
      return {};
    }
    if (st.cooldown_until && now < *st.cooldown_until) return {};
    for (const auto& group : st.segment_groups) {
      auto hit = edge_position_of(group.segments, x, y, dx, dy, kEntryTolerance);
      if (!hit) continue;
      uint64_t k_count = 0;
      const EdgePlacement* only = nullptr;
      for (const auto& p : st.placements)
        if (p.direction == group.direction) {
          ++k_count;
          only = &p;
        }
      const double t = hit->position;
      if (!std::isfinite(t) || t < 0 || t > 1 || k_count == 0) continue;
      const double scaled = t * static_cast<double>(k_count);
      uint64_t index = scaled <= 0 ? 0 : static_cast<uint64_t>(std::floor(scaled));
      index = std::min(index, k_count - 1);
      const double ratio = scaled - static_cast<double>(index);
      const EdgePlacement* chosen = nullptr;
      for (const auto& p : st.placements)
        if (p.direction == group.direction && p.order == index) {
          chosen = &p;
          break;
        }
      if (!chosen && k_count == 1) chosen = only;
      if (!chosen) continue;
      candidate = EntryCandidate{chosen->device_id, group.direction, group.segments, st.monitor_rects, index, k_count, ratio, st.revision};
      break;
    }
  }
  if (!candidate) return {};
  if (s.ports.local_buttons_held()) {
    log_sharing("event=edge_enter_blocked reason=local_input_held");
    return {};
  }
  auto session = s.ports.find_session_for_device(candidate->device_id);
  if (!session) {
    log_sharing(fmt::format("event=edge_enter_blocked reason=session_not_found device={}", short_label(candidate->device_id)));
    return {};
  }
  if (refuses_unanswered(s, session->session_id)) return {};
  bool expected = false;
  if (!s.transition_pending.compare_exchange_strong(expected, true)) return {};
  log_sharing(fmt::format("event=edge_enter_requested device={} direction={} order={} ratio={} revision={}",
                          short_label(candidate->device_id), edge_direction_debug_name(candidate->direction), candidate->order,
                          candidate->entry_ratio, candidate->revision));
  const uint64_t generation = s.control_request_generation.load();
  spawn(s, edge_handoff_task(service, generation, std::move(*candidate), std::move(*session)));
  return {};
}

// ---- forwarding

base::Status forward_pointer_motion(const SharingServiceHandle& service, int32_t dx, int32_t dy) {
  SharingService& s = *service;
  if ((dx == 0 && dy == 0) || !s.remote_active.load()) return {};
  bool check_boundary = false;
  base::Status added;
  std::string session_id;
  {
    std::shared_lock lock(s.pointer_route.mutex);
    if (s.pointer_route.poisoned.load()) return base::fail("ERR_SHARING_POINTER_ROUTE_LOCKED");
    const auto& binding = s.pointer_route.value;
    if (!binding) return {};
    // The notice flag is an atomic: only a pending notice costs a lookup.
    if (!binding->control || binding->control->shared->boundary_pending.load()) {
      check_boundary = true;
      session_id = binding->session_id;
    } else {
      added = s.ports.accumulate_pointer_motion(*binding->pointer_route, binding->epoch, dx, dy);
    }
  }
  if (check_boundary) {
    if (peer_reached_return_edge(s, session_id)) {
      return_to_local(service);
      return {};
    }
    std::shared_lock lock(s.pointer_route.mutex);
    const auto& binding = s.pointer_route.value;
    if (!binding || s.pointer_route.poisoned.load()) return {};
    added = s.ports.accumulate_pointer_motion(*binding->pointer_route, binding->epoch, dx, dy);
  }
  if (added) {
    s.pointer_events_sent.fetch_add(1);
  } else if (s.remote_active.load()) {
    fail_sharing(service, added.error());
  }
  return {};
}

namespace {

base::Status queue_forwarded(const SharingServiceHandle& service, ForwarderMessage message) {
  SharingService& s = *service;
  if (!s.forwarder_tx->try_send(std::move(message))) {
    std::string error = s.forwarder_tx->is_closed() ? "ERR_SHARING_FORWARDER_STOPPED" : "ERR_SHARING_QUEUE_FULL";
    fail_sharing(service, error);
    return base::fail(error);
  }
  return {};
}

}  // namespace

base::Status forward_input_event(const SharingServiceHandle& service, input::InputPayload payload) {
  if (auto* move = std::get_if<input::PointerMove>(&payload)) return forward_pointer_motion(service, move->dx, move->dy);
  SharingService& s = *service;
  if (!s.remote_active.load()) return {};
  auto route = copy_route(s);
  if (!route) return base::fail("ERR_SHARING_NO_TARGET");
  const int64_t us = s.clock->unix_micros();
  return queue_forwarded(service, ForwardedInput{std::move(*route), std::move(payload), us < 0 ? 0 : static_cast<uint64_t>(us)});
}

base::Status forward_lock_state(const SharingServiceHandle& service, input::LockState locks) {
  SharingService& s = *service;
  if (!s.remote_active.load()) return {};
  auto route = copy_route(s);
  if (!route) return base::fail("ERR_SHARING_NO_TARGET");
  return queue_forwarded(service, ForwardedLocks{std::move(*route), locks});
}

bool route_is_current(SharingService& s, const SharingRoute& route) {
  auto g = s.route.lock();
  if (!g || !**g) return false;
  return (**g)->epoch == route.epoch && (**g)->session_id == route.session_id;
}

base::Task<bool> InputForwarder::send(SharingRoute route, std::optional<input::InputPayload> payload,
                                      std::optional<input::LockState> locks, uint64_t timestamp) {
  auto s = service_.lock();
  if (!s) co_return false;
  if (!s->remote_active.load() || !route_is_current(*s, route)) co_return true;
  if (!current_route_ || current_route_->epoch != route.epoch || current_route_->generation != route.generation) {
    stream_state_ = {};
    known_locks_.reset();
    current_route_ = route;
  }
  if (!payload) payload = input::state_sync_from_stream_state(stream_state_, locks);
  sequence_ = sequence_ == std::numeric_limits<uint64_t>::max() ? sequence_ : sequence_ + 1;
  input::InputEvent event{sequence_, timestamp, std::move(*payload)};
  input::InputStreamState next = stream_state_;
  if (auto applied = input::apply_input_event(next, event); !applied) {
    fail_sharing(s, applied.error().text());
    co_return true;
  }
  std::optional<input::LockState> sent_locks;
  if (auto* sync = std::get_if<input::StateSync>(&event.payload)) sent_locks = sync->locks;
  auto sent = co_await s->ports.send_leased_input(route.session_id, route.epoch, event);
  if (!sent) {
    if (route_is_current(*s, route) && s->remote_active.load()) fail_sharing(s, sent.error());
    co_return true;
  }
  stream_state_ = std::move(next);
  if (sent_locks) known_locks_ = sent_locks;
  s->reliable_events_sent.fetch_add(1);
  co_return true;
}

base::Task<bool> InputForwarder::handle(ForwarderMessage message) {
  const auto now_micros = [this]() -> uint64_t {
    auto s = service_.lock();
    int64_t us = s ? s->clock->unix_micros() : 0;
    return us < 0 ? 0 : static_cast<uint64_t>(us);
  };
  if (auto* in = std::get_if<ForwardedInput>(&message))
    co_return co_await send(std::move(in->route), std::move(in->payload), std::nullopt, in->timestamp_micros);
  auto& locks = std::get<ForwardedLocks>(message);
  co_return co_await send(std::move(locks.route), std::nullopt, locks.locks, now_micros());
}

base::Task<bool> InputForwarder::tick() {
  auto s = service_.lock();
  if (!s) co_return false;
  if (!current_route_) co_return true;
  const int64_t us = s->clock->unix_micros();
  auto payload = input::state_sync_from_stream_state(stream_state_, known_locks_);
  auto route = *current_route_;
  s.reset();
  co_return co_await send(std::move(route), std::move(payload), std::nullopt, us < 0 ? 0 : static_cast<uint64_t>(us));
}

base::Task<void> input_forwarding_loop(std::weak_ptr<SharingService> service, std::shared_ptr<base::Channel<ForwarderMessage>> rx) {
  auto forwarder = std::make_shared<InputForwarder>(service);
  auto lock = std::make_shared<base::AsyncMutex>();
  base::StopFlag ended;  // the ticker ends with the loop, at once
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<base::Notify> route_armed;
  if (auto s = service.lock()) route_armed = s->watchdog_wake;
  else co_return;
  // The state-sync ticker shares the forwarder; the lock keeps one event at a time. It ticks only
  // while a route is set, and sleeps until one is armed otherwise.
  asio::co_spawn(
      ex,
      [](std::shared_ptr<InputForwarder> f, std::shared_ptr<base::AsyncMutex> m, base::StopFlag done,
         std::weak_ptr<SharingService> weak, std::shared_ptr<base::Notify> armed) -> base::Task<void> {
        using namespace asio::experimental::awaitable_operators;
        for (;;) {
          const bool routed = co_await base::wait_until_ready(*armed, done, [&weak]() -> std::optional<bool> {
            auto s = weak.lock();
            if (!s) return std::nullopt;
            return copy_route(*s).has_value();
          });
          if (!routed) co_return;
          base::PeriodicTimer timer(co_await asio::this_coro::executor, kStateSyncPeriod, base::MissedTicks::Skip);
          (void)co_await timer.tick();  // the first tick is immediate; the first sync waits a period
          for (;;) {
            auto ticked = co_await (timer.tick() || done.wait());
            if (ticked.index() != 0 || !std::get<0>(ticked) || done.load()) co_return;
            if (weak.expired()) co_return;
            {
              auto g = co_await m->lock();
              if (!g || !co_await f->tick()) co_return;
            }
            auto s = weak.lock();
            if (!s) co_return;
            if (!copy_route(*s)) break;
          }
        }
      }(forwarder, lock, ended, service, route_armed),
      asio::detached);
  for (;;) {
    auto message = co_await rx->receive();
    if (!message) break;
    auto g = co_await lock->lock();
    if (!g || !co_await forwarder->handle(std::move(*message))) break;
  }
  ended.request();
}

bool peer_reached_return_edge(SharingService& s, std::string_view session_id) {
  if (!s.remote_active.load()) return false;
  std::pair<uint8_t, double> notice{control::kNoEdge, 0.0};
  std::shared_ptr<control::ControlSession> control;
  {
    std::shared_lock lock(s.pointer_route.mutex);
    if (!s.pointer_route.poisoned.load() && s.pointer_route.value && s.pointer_route.value->session_id == session_id)
      control = s.pointer_route.value->control;
  }
  notice = control ? control::take_peer_boundary(*control) : s.ports.take_peer_boundary(session_id);
  if (notice.first > 3) return false;
  const double ratio = notice.second;
  const bool ratio_ok = std::isfinite(ratio) && ratio >= 0 && ratio <= 1;
  auto e = s.edge.lock();
  if (!e) return false;
  if (!**e) return ratio_ok;
  if (static_cast<uint8_t>(opposite_edge((**e)->direction)) != notice.first || !ratio_ok) return false;
  (**e)->return_ratio = ratio;
  return true;
}

// ---- watchdog and return

bool sharing_watchdog_tick(const SharingServiceHandle& service) {
  SharingService& s = *service;
  if (s.stopping.load()) return false;
  if (s.transition_pending.load()) return true;
  auto route = copy_route(s);
  if (!route) return true;
  if (peer_reached_return_edge(s, route->session_id)) {
    return_to_local(service);
    return true;
  }
  // Capture and the session are read before the flag: a failure that ended remote control and
  // then turned capture off is never reported again as a lost capture.
  const bool capture_on = s.ports.capture_remote_control_active();
  const bool session_live = capture_on && s.ports.find_session_snapshot(route->session_id).has_value();
  if ((!capture_on || !session_live) && s.remote_active.load()) fail_sharing(service, "ERR_CAPTURE_OR_REMOTE_DISCONNECTED");
  return true;
}

base::Task<void> sharing_watchdog(std::weak_ptr<SharingService> service) {
  using namespace asio::experimental::awaitable_operators;
  std::shared_ptr<base::Notify> wake;
  base::StopFlag stopping;
  if (auto s = service.lock()) {
    wake = s->watchdog_wake;
    stopping = s->stopping;
  } else {
    co_return;
  }
  auto watching = [](SharingService& s) { return copy_route(s).has_value() || s.transition_pending.load(); };
  for (;;) {
    const bool routed = co_await base::wait_until_ready(*wake, stopping, [&]() -> std::optional<bool> {
      auto s = service.lock();
      if (!s) return std::nullopt;
      return watching(*s);
    });
    if (!routed) co_return;
    // A route: ticks every period until it is gone.
    base::PeriodicTimer timer(co_await asio::this_coro::executor, kWatchdogPeriod, base::MissedTicks::Skip);
    for (;;) {
      auto ticked = co_await (timer.tick() || stopping.wait());
      if (ticked.index() != 0 || !std::get<0>(ticked)) co_return;
      auto s = service.lock();
      if (!s || !sharing_watchdog_tick(s)) co_return;
      if (!watching(*s)) break;
    }
  }
}

namespace {

// Places the local pointer where the peer's pointer left, or records why it cannot.
base::Status place_returned_pointer(SharingService& s, const ArmedEdge& a) {
  {
    auto l = s.layout.lock();
    if (!l || !display_rects_equal((*l)->monitor_rects, a.monitor_rects)) return base::fail("ERR_SHARING_MONITOR_CHANGED_RETURN");
  }
  const double t = (static_cast<double>(a.order) + a.return_ratio) / static_cast<double>(a.side_count);
  if (!std::isfinite(t) || t < 0 || t > 1) return base::fail("invalid edge position");
  if (a.segments.empty()) return base::fail("no usable edge position");
  double total = 0;
  for (const auto& seg : a.segments) total += seg.end - seg.start;
  double d = t * total;
  const ExposedSegment* holder = &a.segments.back();
  for (size_t i = 0; i + 1 < a.segments.size(); ++i) {
    const double len = a.segments[i].end - a.segments[i].start;
    if (len > d) {
      holder = &a.segments[i];
      break;
    }
    d -= len;
  }
  if (holder->monitor_index >= a.monitor_rects.size()) return base::fail("ERR_SHARING_NO_SOURCE_MONITOR");
  const auto& monitor = a.monitor_rects[holder->monitor_index];
  const bool vertical = a.direction == EdgeDirection::Left || a.direction == EdgeDirection::Right;
  const double size = vertical ? monitor.width : monitor.height;
  const double inset = std::min(std::max(size - 1, 0.0), 24.0);
  auto point = edge_point_at(a.segments, t, inset);
  if (!point) return base::fail("no usable edge position");
  return input::warp_pointer(point->x, point->y);
}

base::Task<void> return_to_local_task(SharingServiceHandle service, std::optional<ArmedEdge> armed, std::optional<uint64_t> epoch) {
  SharingService& s = *service;
  // Serialised with handoffs and commands; a route armed since the notice is left alone.
  auto command = co_await s.control_command_lock.lock();
  std::optional<uint64_t> now_epoch;
  if (auto r = copy_route(s)) now_epoch = r->epoch;
  if (now_epoch == epoch) {
    auto disabled = co_await force_disable_remote_control(service);
    if (!armed) {
      if (auto rects = sorted_display_rects(); rects && !rects->empty()) {
        const auto& first = rects->front();
        (void)input::warp_pointer(first.x + first.width * 0.5, first.y + first.height * 0.5);
      }
    } else if (auto placed = place_returned_pointer(s, *armed); !placed) {
      record_sharing_failure(s, placed.error());
    }
    if (!disabled) record_sharing_failure(s, disabled.error());
    emit_sharing_status(s);
  }
  s.transition_pending.store(false);
}

base::Task<void> disable_remote_control_task(SharingServiceHandle service, bool had_route, uint64_t route_epoch) {
  SharingService& s = *service;
  auto command = co_await s.control_command_lock.lock();
  auto now = copy_route(s);
  const bool proceed = (!now && !had_route) || (now && had_route && now->epoch == route_epoch);
  if (proceed) {
    if (auto disabled = co_await force_disable_remote_control(service); !disabled) record_sharing_failure(s, disabled.error());
    emit_sharing_status(s);
  }
  s.transition_pending.store(false);
}

}  // namespace

void return_to_local(const SharingServiceHandle& service) {
  SharingService& s = *service;
  bool expected = false;
  if (!s.transition_pending.compare_exchange_strong(expected, true)) return;
  s.ports.capture_force_disable_remote_control();
  s.remote_active.store(false);
  std::optional<ArmedEdge> armed;
  if (auto e = s.edge.lock()) armed = **e;
  std::optional<uint64_t> epoch;
  if (auto r = copy_route(s)) epoch = r->epoch;
  spawn(s, return_to_local_task(service, std::move(armed), epoch));
}

base::Task<base::Status> force_disable_remote_control(SharingServiceHandle service) {
  SharingService& s = *service;
  set_sharing_phase(s, SharingPhase::Returning);
  s.ports.capture_force_disable_remote_control();
  s.remote_active.store(false);
  clear_pointer_binding(s);
  if (auto l = s.layout.lock()) {
    const auto now = s.clock->now();
    (*l)->cooldown_until = now + kDisableCooldown;
    (*l)->must_leave_edge = true;
    (*l)->must_leave_since = now;
  }
  std::optional<SharingRoute> route;
  {
    auto r = s.route.lock();
    if (!r) co_return base::fail("ERR_SHARING_TARGET_LOCKED");
    route = **r;
  }
  if (route) {
    emit_sharing_status(s);
    auto released = co_await s.ports.release_peer_lease(route->session_id, route->epoch);
    if (!released) {
      log_sharing(fmt::format("event=cancel_pointer_handoff_failed target={} error={} (auto_recovering to local)",
                              short_label(route->session_id), released.error()));
      store_last_error(s, "ERR_TRANSPORT_RELEASE_TIMEOUT: " + released.error());
    }
  }
  {
    auto r = s.route.lock();
    if (!r) co_return base::fail("ERR_SHARING_TARGET_LOCKED");
    (*r)->reset();
  }
  {
    auto e = s.edge.lock();
    if (!e) co_return base::fail("ERR_SHARING_EDGE_LOCKED");
    (*e)->reset();
  }
  set_sharing_phase(s, SharingPhase::Local);
  emit_sharing_status(s);
  co_return base::Status{};
}

void record_sharing_failure(SharingService& s, const std::string& error) {
  std::string target = "none";
  if (auto r = s.route.lock(); r && **r) target = short_label((**r)->session_id);
  log_sharing(fmt::format("event=route_failed target={} error={}", target, error));
  // Ended before capture is turned off: the watchdog reads capture first, then this flag.
  s.remote_active.store(false);
  s.ports.capture_force_disable_remote_control();
  clear_pointer_binding(s);
  store_last_error(s, error);
  emit_sharing_status(s);
}

void fail_sharing(const SharingServiceHandle& service, std::string error) {
  SharingService& s = *service;
  s.control_request_generation.fetch_add(1);
  bool had_route = false;
  uint64_t epoch = 0;
  std::string session_id;
  if (auto r = s.route.lock(); r && **r) {
    had_route = true;
    epoch = (**r)->epoch;
    session_id = (**r)->session_id;
  }
  // Whatever noticed it first (the watchdog, a send), a session the other computer's user ended
  // is no failure: a notice.
  if (had_route && s.ports.session_close_reason &&
      s.ports.session_close_reason(session_id) == transport::SessionCloseReason::RemoteUserDisconnect)
    error = kPeerEndedControlNotice;
  record_sharing_failure(s, error);
  s.transition_pending.store(true);
  spawn(s, disable_remote_control_task(service, had_route, epoch));
}

base::Result<std::vector<EdgeMonitorRect>> sorted_display_rects() {
  auto rects = input::list_pointer_displays();
  if (!rects) return base::fail(rects.error());
  std::sort(rects->begin(), rects->end(), [](const EdgeMonitorRect& a, const EdgeMonitorRect& b) {
    auto key = [](const EdgeMonitorRect& r) { return std::array{r.x, r.y, r.width, r.height}; };
    auto ka = key(a), kb = key(b);
    for (size_t i = 0; i < 4; ++i) {
      auto c = std::strong_order(ka[i], kb[i]);
      if (c != 0) return c < 0;
    }
    return false;
  });
  return rects;
}

base::Status require_remote_injection(const std::optional<transport::RemoteRuntime>& runtime) {
  if (runtime && !runtime->injection_ready) return base::fail("ERR_PERMISSION_REMOTE_INJECTION");
  return {};
}

// ---- the sink and start

namespace {

class SharingSink final : public input::CaptureEventSink {
 public:
  explicit SharingSink(std::weak_ptr<SharingService> service) : service_(std::move(service)) {}
  base::Status forward_input_event(input::InputPayload payload) override {
    auto s = service_.lock();
    if (!s) return base::fail("ERR_SHARING_STOPPED");
    return sharing::forward_input_event(s, std::move(payload));
  }
  base::Status forward_lock_state(input::LockState locks) override {
    auto s = service_.lock();
    if (!s) return base::fail("ERR_SHARING_STOPPED");
    return sharing::forward_lock_state(s, locks);
  }
  base::Status forward_pointer_motion(int32_t dx, int32_t dy) override {
    auto s = service_.lock();
    if (!s) return base::fail("ERR_SHARING_STOPPED");
    return sharing::forward_pointer_motion(s, dx, dy);
  }
  base::Status observe_local_pointer(int32_t x, int32_t y, int32_t dx, int32_t dy) override {
    auto s = service_.lock();
    if (!s) return base::fail("ERR_SHARING_STOPPED");
    return sharing::observe_local_pointer(s, x, y, dx, dy);
  }
  base::Status report_capture_error(std::string message) override {
    auto s = service_.lock();
    if (!s) return base::fail("ERR_SHARING_STOPPED");
    fail_sharing(s, std::move(message));
    return {};
  }

 private:
  std::weak_ptr<SharingService> service_;
};

}  // namespace

std::shared_ptr<input::CaptureEventSink> make_capture_event_sink(const SharingServiceHandle& service) {
  return std::make_shared<SharingSink>(service);
}

SharingServiceHandle start_sharing_service(base::Executor executor, std::shared_ptr<transport::TransportService> transport,
                                           runtime::AppHandle* app, SharingOptions options) {
  SharingPorts ports = options.ports ? std::move(*options.ports) : transport_sharing_ports(std::move(transport));
  auto clock = options.clock ? options.clock : std::shared_ptr<const base::Clock>(std::shared_ptr<const base::Clock>{}, &base::system_clock());
  auto service = std::make_shared<SharingService>(executor, app, std::move(ports), std::move(clock));
  if (options.spawn_tasks) {
    asio::co_spawn(executor, input_forwarding_loop(service, service->forwarder_tx), asio::detached);
    asio::co_spawn(executor, sharing_watchdog(service), asio::detached);
  }
  return service;
}

}  // namespace danvelo::sharing
