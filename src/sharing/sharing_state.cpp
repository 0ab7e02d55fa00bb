#include "sharing/sharing_state.h"

#include <algorithm>
#include <array>
#include <compare>
#include <limits>

#include <fmt/format.h>

#include "diagnostics/log.h"
#include "input/pointer_motion.h"

namespace danvelo::sharing {

namespace {

uint64_t saturating_increment(std::atomic<uint64_t>& counter) {
  uint64_t cur = counter.load();
  for (;;) {
    uint64_t next = cur == std::numeric_limits<uint64_t>::max() ? cur : cur + 1;
    if (counter.compare_exchange_weak(cur, next)) return next;
  }
}

}  // namespace

void log_sharing(std::string message) { diagnostics::log_line(kSharingLogTarget, std::move(message)); }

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

void spawn(SharingService& s, base::Task<void> task) { asio::co_spawn(s.executor, std::move(task), asio::detached); }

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

SharingService::SharingService(base::Executor ex, runtime::AppHandle* app_handle, SharingPorts p,
                               std::shared_ptr<const base::Clock> c)
    : executor(std::move(ex)),
      app(app_handle),
      ports(std::move(p)),
      clock(std::move(c)),
      forwarder_tx(std::make_shared<base::Channel<ForwarderMessage>>(kForwarderCapacity)) {}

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

}  // namespace danvelo::sharing
