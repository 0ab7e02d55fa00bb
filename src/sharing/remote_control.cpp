#include "sharing/remote_control.h"

#include <algorithm>

#include <fmt/format.h>

#include "control/control_codec.h"
#include "diagnostics/log.h"
#include "runtime/language.h"

// GCC 12 misreads the coroutine frame's own allocator as a mismatch once a coroutine is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace danvelo::sharing {
namespace {

constexpr double kDirectEntryRatio = 0.5;

// A placement names its device by the exact device id the session proved; ids, names and
// prefixes that merely resemble it never match.
bool placement_matches(const EdgePlacement& p, const transport::TransportSession& session) {
  return session.remote_device_id && *session.remote_device_id == p.device_id;
}

const EdgeSegmentGroup* first_group(const std::vector<EdgeSegmentGroup>& groups, EdgeDirection d) {
  for (const auto& g : groups)
    if (g.direction == d) return &g;
  return nullptr;
}

std::string selected_display_gone_text() {
  return runtime::language_is_english() ? "The selected display no longer exists. Please refresh and try again" : "所选显示器已不存在，请刷新后重试";
}

// Releases the command lock and the transition flag on every way out.
struct TransitionScope {
  SharingService& s;
  base::AsyncMutex::Guard guard;
  ~TransitionScope() {
    s.transition_pending.store(false);
    guard.release();
  }
};

}  // namespace

base::Result<DirectControlEdge> choose_direct_control_edge(const LayoutState& layout, const transport::TransportSession& session,
                                                           const std::string& session_id) {
  const auto& placements = layout.placements;
  auto side_count = [&](EdgeDirection d) {
    auto n = static_cast<uint64_t>(std::count_if(placements.begin(), placements.end(), [d](const EdgePlacement& p) { return p.direction == d; }));
    return std::max<uint64_t>(n, 1);
  };
  for (const auto& p : placements) {
    if (!placement_matches(p, session)) continue;
    const EdgeSegmentGroup* group = first_group(layout.segment_groups, p.direction);
    if (!group) continue;
    return DirectControlEdge{p.direction, group->segments, p.order, side_count(p.direction)};
  }
  auto log_fallback = [&](const char* event, EdgeDirection d) {
    log_sharing(fmt::format("event={} session={} direction={} entry_edge={}", event, short_label(session_id), edge_direction_debug_name(d),
                            edge_direction_debug_name(opposite_edge(d))));
  };
  if (placements.size() == 1) {
    const EdgePlacement& p = placements.front();
    const EdgeSegmentGroup* group = first_group(layout.segment_groups, p.direction);
    log_fallback("direct_control_single_placement_matched", p.direction);
    return DirectControlEdge{p.direction, group ? group->segments : std::vector<ExposedSegment>{}, p.order, 1};
  }
  for (const auto& g : layout.segment_groups) {
    if (g.segments.empty()) continue;
    log_fallback("direct_control_segment_matched", g.direction);
    return DirectControlEdge{g.direction, g.segments, 0, 1};
  }
  return base::fail("ERR_SHARING_NO_PLACEMENT");
}

base::Task<base::Result<SharingStatus>> start_remote_control_body(SharingServiceHandle service, SharingCommandPorts ports,
                                                                  std::string session_id) {
  SharingService& s = *service;
  if (!ports.capture_permitted()) co_return base::fail("ERR_PERMISSION_INPUT_MONITORING");
  if (auto running = ports.ensure_capture_running(); !running) co_return base::fail(running.error());
  const uint64_t request = s.control_request_generation.fetch_add(1) + 1;
  // The guard is taken in a statement of its own: GCC 12 mishandles an awaited value inside a
  // braced initialiser and releases it at once.
  auto command = co_await s.control_command_lock.lock();
  TransitionScope scope{s, std::move(command)};
  s.transition_pending.store(true);
  auto current = [&] { return s.control_request_generation.load() == request; };
  // Once the route is armed a failure ends through the forced disable, never half-armed.
  auto undo = [&](std::string error) -> base::Task<base::Result<SharingStatus>> {
    (void)co_await force_disable_remote_control(service);
    co_return base::fail(std::move(error));
  };
  auto cancelled = [&]() -> base::Task<base::Result<SharingStatus>> {
    if (auto disabled = co_await force_disable_remote_control(service); !disabled) co_return base::fail(disabled.error());
    co_return base::fail("ERR_SHARING_CANCELLED");
  };

  if (auto disabled = co_await force_disable_remote_control(service); !disabled) co_return base::fail(disabled.error());
  auto session = s.ports.find_session_snapshot(session_id);
  if (!session) co_return base::fail("ERR_SHARING_NOT_AUTHED");
  if (auto injection = require_remote_injection(session->remote_runtime); !injection) co_return base::fail(injection.error());
  if (!s.ports.session_input_lease_ready(session_id)) co_return base::fail("ERR_SHARING_UNSUPPORTED_VERSION");
  if (auto armed = arm_sharing_target(s, *session); !armed) co_return base::fail(armed.error());
  set_sharing_phase(s, SharingPhase::Entering);
  emit_sharing_status(s);

  // Each lock is let go before a failure is undone: the forced disable takes them again.
  std::optional<SharingRoute> route;
  bool route_locked = false;
  {
    auto r = s.route.lock();
    if (r) route = **r;
    route_locked = !r;
  }
  if (route_locked) co_return co_await undo("ERR_SHARING_TARGET_LOCKED");
  if (!route) co_return co_await undo("ERR_SHARING_NO_TARGET");
  base::Result<DirectControlEdge> chosen = base::fail("ERR_SHARING_LAYOUT_LOCKED");
  std::vector<EdgeMonitorRect> monitor_rects;
  {
    auto l = s.layout.lock();
    if (l) {
      chosen = choose_direct_control_edge(**l, *session, session_id);
      monitor_rects = (*l)->monitor_rects;
    }
  }
  if (!chosen) co_return co_await undo(chosen.error());
  // The handoff takes the edge in its wire code (1 to 4).
  const uint8_t entry_edge = control::edge_wire_code(opposite_edge(chosen->direction));
  if (auto handed = co_await s.ports.request_pointer_handoff(route->session_id, route->epoch, entry_edge, kDirectEntryRatio); !handed)
    co_return co_await undo(handed.error());
  if (!current()) co_return co_await cancelled();
  bool edge_locked = false;
  {
    auto e = s.edge.lock();
    if (e)
      **e = ArmedEdge{chosen->segments, monitor_rects, chosen->order, chosen->side_count, kDirectEntryRatio, kDirectEntryRatio,
                      chosen->direction};
    edge_locked = !e;
  }
  if (edge_locked) co_return co_await undo("ERR_SHARING_EDGE_LOCKED");
  s.remote_active.store(true);
  if (auto captured = ports.set_remote_control_capture(true); !captured) co_return co_await undo(captured.error());
  if (!current()) co_return co_await cancelled();
  set_sharing_phase(s, SharingPhase::Remote);
  log_sharing(fmt::format("event=sharing_activated session={} epoch={}", short_label(session_id), route->epoch));
  emit_sharing_status(s);
  co_return sharing_status_snapshot(s);
}

base::Task<base::Result<SharingStatus>> stop_remote_control_body(SharingServiceHandle service, SharingCommandPorts ports) {
  SharingService& s = *service;
  if (s.stop_in_progress.exchange(true)) co_return sharing_status_snapshot(s);
  struct StopScope {
    SharingService& s;
    ~StopScope() { s.stop_in_progress.store(false); }
  } stop_scope{s};
  s.control_request_generation.fetch_add(1);
  s.ports.capture_force_disable_remote_control();
  s.remote_active.store(false);
  base::Status capture_off;
  base::Status disabled;
  {
    auto command = co_await s.control_command_lock.lock();
    TransitionScope scope{s, std::move(command)};
    s.transition_pending.store(true);
    capture_off = ports.set_remote_control_capture(false);
    disabled = co_await force_disable_remote_control(service);
  }
  if (!disabled) co_return base::fail(disabled.error());
  if (!capture_off) co_return base::fail(capture_off.error());
  log_sharing("event=sharing_deactivated");
  emit_sharing_status(s);
  co_return sharing_status_snapshot(s);
}

EdgeLayout layout_with_device_at(const std::vector<EdgePlacement>& placements, uint64_t revision, const std::string& device_id,
                                 EdgeDirection side) {
  EdgeLayout out;
  out.revision = revision + 1;
  for (const auto& p : placements)
    if (p.device_id != device_id) out.placements.push_back(p);
  for (EdgeDirection d : {EdgeDirection::Left, EdgeDirection::Right, EdgeDirection::Top, EdgeDirection::Bottom}) {
    std::vector<EdgePlacement*> on_side;
    for (auto& p : out.placements)
      if (p.direction == d) on_side.push_back(&p);
    std::stable_sort(on_side.begin(), on_side.end(), [](const EdgePlacement* a, const EdgePlacement* b) { return a->order < b->order; });
    for (size_t i = 0; i < on_side.size(); ++i) on_side[i]->order = i;
  }
  const auto count = static_cast<uint64_t>(
      std::count_if(out.placements.begin(), out.placements.end(), [side](const EdgePlacement& p) { return p.direction == side; }));
  out.placements.push_back(EdgePlacement{device_id, side, count});
  return out;
}

base::Task<base::Result<SharingStatus>> arm_remote_edge_body(SharingServiceHandle service, SharingCommandPorts ports,
                                                             std::string session_id, std::string monitor_id, EdgeDirection side) {
  SharingService& s = *service;
  diagnostics::log_line(kSharingCommandLogTarget, fmt::format("arm edge requested session={} monitor={} direction={}", session_id, monitor_id,
                                                              edge_direction_debug_name(side)));
  if (!ports.capture_permitted()) co_return base::fail("ERR_PERMISSION_INPUT_MONITORING");
  if (auto running = ports.ensure_capture_running(); !running) co_return base::fail(running.error());
  auto monitors = ports.monitor_ids();
  if (!monitors) co_return base::fail(monitors.error());
  if (std::find(monitors->begin(), monitors->end(), monitor_id) == monitors->end()) co_return base::fail(selected_display_gone_text());
  auto session = s.ports.find_session_snapshot(session_id);
  if (!session) co_return base::fail("ERR_SHARING_NOT_AUTHED");
  if (!session->remote_device_id) co_return base::fail("ERR_SHARING_NO_DEVICE_IDENTITY");
  std::vector<EdgePlacement> placements;
  uint64_t revision = 0;
  {
    auto l = s.layout.lock();
    if (!l) co_return base::fail("ERR_SHARING_LAYOUT_LOCKED");
    placements = (*l)->placements;
    revision = (*l)->revision;
  }
  co_return co_await apply_sharing_layout(service, layout_with_device_at(placements, revision, *session->remote_device_id, side));
}

}  // namespace danvelo::sharing
