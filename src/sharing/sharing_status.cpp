#include "sharing/sharing_status.h"

#include <algorithm>
#include <exception>

namespace danvelo::sharing {
namespace json = base::json;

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

}  // namespace danvelo::sharing
