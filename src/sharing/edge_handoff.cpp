#include "sharing/edge_handoff.h"

#include <cmath>

#include <fmt/format.h>

#include "control/control_session.h"
#include "input/pointer_motion.h"
#include "sharing/sharing_return.h"

namespace danvelo::sharing {

namespace {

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

// A handoff went unanswered, or the peer is silent: the edge refuses toward that session until its
// peer is heard again.
void mark_unanswered(SharingService& s, const std::string& session_id) {
  const auto heard = last_heard(s, session_id);
  if (!heard) return;
  if (auto u = s.unanswered.lock()) (**u)[session_id] = *heard;
  log_sharing(fmt::format("event=edge_refused_until_peer_answers session={}", short_label(session_id)));
}

// Whether the peer of `session_id` has been silent for longer than kSilentPeerLimit.
bool peer_silent(SharingService& s, const std::string& session_id) {
  const auto heard = last_heard(s, session_id);
  return heard && s.clock->now() - *heard > kSilentPeerLimit;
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
  if (peer_silent(s, session->session_id)) {
    log_sharing(fmt::format("event=edge_enter_blocked reason=peer_silent device={}", short_label(candidate->device_id)));
    mark_unanswered(s, session->session_id);
    emit_sharing_status(s);
    return {};
  }
  if (s.transition_pending.exchange(true)) return {};
  log_sharing(fmt::format("event=edge_enter_requested device={} direction={} order={} ratio={} revision={}",
                          short_label(candidate->device_id), edge_direction_debug_name(candidate->direction), candidate->order,
                          candidate->entry_ratio, candidate->revision));
  const uint64_t generation = s.control_request_generation.load();
  spawn(s, edge_handoff_task(service, generation, std::move(*candidate), std::move(*session)));
  return {};
}

}  // namespace danvelo::sharing
