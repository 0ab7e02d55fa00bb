#include "sharing/sharing_return.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "control/control_session.h"
#include "input/pointer_motion.h"

namespace danvelo::sharing {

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
  if (s.transition_pending.exchange(true)) return;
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

}  // namespace danvelo::sharing
