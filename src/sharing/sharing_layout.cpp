#include "sharing/sharing_layout.h"

#include <algorithm>

#include <fmt/format.h>

#include "sharing/display_geometry.h"
#include "sharing/sharing_return.h"

namespace danvelo::sharing {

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

}  // namespace danvelo::sharing
