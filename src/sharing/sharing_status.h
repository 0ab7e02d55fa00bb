#pragma once
// The sharing status as the page reads it: the phase, the route, the send counters and the edge
// layout cut into each placement's share, and its JSON.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "sharing/edge_layout.h"
#include "sharing/geometry.h"

namespace danvelo::sharing {

inline constexpr const char* kSharingStatusEvent = "sharing-status-changed";

enum class SharingPhase : uint8_t { Local = 0, Entering = 1, Remote = 2, Returning = 3, Blocked = 4 };
const char* sharing_phase_name(SharingPhase p);        // "local"
const char* sharing_phase_debug_name(SharingPhase p);  // "Local"

// One placement's share of an exposed segment, as the status shows it.
struct EdgeSegmentView {
  EdgeDirection direction = EdgeDirection::Left;
  double normal = 0;
  double start = 0;
  double end = 0;
  uint64_t monitor_index = 0;
  uint64_t order = 0;
  std::string device_id;
  bool operator==(const EdgeSegmentView&) const = default;
};

struct SharingStatus {
  SharingPhase phase = SharingPhase::Local;
  bool active = false;
  std::optional<std::string> session_id;
  std::optional<std::string> remote_device_id;
  std::optional<std::string> remote_name;
  uint64_t reliable_events_sent = 0;
  uint64_t pointer_events_sent = 0;
  uint64_t route_epoch = 0;
  bool edge_armed = false;
  std::optional<EdgeDirection> edge_direction;
  std::optional<std::string> last_error;
  uint64_t layout_revision = 0;
  std::vector<std::string> configured_device_ids;
  std::vector<EdgeMonitorRect> edge_monitors;
  std::vector<EdgeSegmentView> edge_segments;
  // Sessions whose peer let a handoff go unanswered and has not been heard from since: the edge
  // toward them refuses at once.
  std::vector<std::string> unreachable_session_ids;
  // Rises with every snapshot: of two statuses, the one with the higher value was read later.
  uint64_t status_revision = 0;
  bool operator==(const SharingStatus&) const = default;
};

base::json::Value sharing_status_json(const SharingStatus& status);
base::Result<std::string> sharing_status_to_json(const SharingStatus& status);

// Cuts each side's exposed segments into the shares of that side's placements.
std::vector<EdgeSegmentView> cut_segments_into_shares(const std::vector<EdgeSegmentGroup>& groups,
                                                      const std::vector<EdgePlacement>& placements);

}  // namespace danvelo::sharing
