#pragma once
// Edge geometry of the current local displays.
#include "base/result.h"
#include "sharing/geometry.h"

namespace danvelo::sharing {

// The displays from the input backend, sorted, with the four groups of exposed segments; the
// backend's error text or the first geometry error otherwise.
base::Result<EdgeGeometry> compute_edge_geometry();

}  // namespace danvelo::sharing
