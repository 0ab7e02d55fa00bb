#pragma once
// The edge layout: installing a validated layout with the geometry of the current displays, and
// recomputing that geometry after a display change.
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/result.h"
#include "sharing/edge_layout.h"
#include "sharing/sharing_state.h"

namespace danvelo::sharing {

// Installs a validated layout with the geometry of the current displays.
base::Task<base::Result<SharingStatus>> apply_sharing_layout(SharingServiceHandle service, EdgeLayout layout);

// Recomputes the edge geometry after a display change; ends a crossing that the change invalidates.
void on_topology_changed(const SharingServiceHandle& service);

bool target_not_in_layout(const std::optional<std::string>& target, const std::vector<EdgePlacement>& placements);

}  // namespace danvelo::sharing
