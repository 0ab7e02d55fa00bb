#pragma once
// The commands that drive sharing without the pointer crossing an edge: taking control of one
// peer directly, giving it back, and placing one connected peer at a side of the desktop.
// Starts and stops serialise on the service's control_command_lock; a stop overtakes a start
// still in flight through control_request_generation.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/result.h"
#include "sharing/sharing_service.h"

namespace danvelo::sharing {

inline constexpr const char* kSharingCommandLogTarget = "sharing.command";

// What these commands need of the capture service, the permission state and the topology. The
// command rows fill them from the managed states; tests script them.
struct SharingCommandPorts {
  // Refreshes the permission state; its captureReady.
  std::function<bool()> capture_permitted;
  // Starts the capture service unless it runs; the start's error text.
  std::function<base::Status()> ensure_capture_running;
  std::function<base::Status(bool enabled)> set_remote_control_capture;
  // The monitor ids of the current display topology, or the topology's error text.
  std::function<base::Result<std::vector<std::string>>()> monitor_ids;
};

// Where a direct start enters the peer: the side the layout gives the session's device.
struct DirectControlEdge {
  EdgeDirection direction = EdgeDirection::Left;
  std::vector<ExposedSegment> segments;
  uint64_t order = 0;
  uint64_t side_count = 1;
};

// The placement a direct start uses for `session`, or "ERR_SHARING_NO_PLACEMENT". Logs the two
// fallbacks.
base::Result<DirectControlEdge> choose_direct_control_edge(const LayoutState& layout, const transport::TransportSession& session,
                                                           const std::string& session_id);

base::Task<base::Result<SharingStatus>> start_remote_control_body(SharingServiceHandle service, SharingCommandPorts ports,
                                                                  std::string session_id);
base::Task<base::Result<SharingStatus>> stop_remote_control_body(SharingServiceHandle service, SharingCommandPorts ports);

// The stored layout with `device_id` moved to the end of `side`: one revision later, the device's
// old placements removed and every side renumbered 0, 1, ... in its previous order.
EdgeLayout layout_with_device_at(const std::vector<EdgePlacement>& placements, uint64_t revision, const std::string& device_id,
                                 EdgeDirection side);

base::Task<base::Result<SharingStatus>> arm_remote_edge_body(SharingServiceHandle service, SharingCommandPorts ports,
                                                             std::string session_id, std::string monitor_id, EdgeDirection side);

}  // namespace danvelo::sharing
