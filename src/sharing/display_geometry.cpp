#include "sharing/display_geometry.h"

#include "input/pointer_motion.h"

namespace danvelo::sharing {

base::Result<EdgeGeometry> compute_edge_geometry() {
  auto rects = input::list_pointer_displays();
  if (!rects) return std::unexpected(rects.error());
  return edge_geometry_of(std::move(*rects));
}

}  // namespace danvelo::sharing
