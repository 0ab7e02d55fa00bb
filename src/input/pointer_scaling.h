#pragma once
// Pointer geometry of the controlled computer: scaling a received delta into the next cursor
// position, the warp onto the entry edge of a handoff, and the checks the pointer pacer makes.
#include <cstdint>
#include <span>
#include <vector>

#include "input/input_error.h"
#include "sharing/geometry.h"

namespace danvelo::input {

// Mouse-speed setting 1..20 to its pointer factor; 0 outside that range.
double mouse_speed_factor(uint32_t speed);

struct ScaledPointer {
  int32_t x = 0;
  int32_t y = 0;
  double remainder_x = 0;
  double remainder_y = 0;
};

// Next absolute position for a received delta, scaled by the peer platform of the calling
// thread (DPI and, for a Windows peer, the mouse-speed setting), carrying the sub-pixel remainder.
InputResult<ScaledPointer> pointer_scale_from_system_speed(int32_t dx, int32_t dy, double remainder_x, double remainder_y,
                                                           int32_t cursor_x, int32_t cursor_y, double dpi_scale);

// What a handoff warp was computed from; kept by the pointer pacer for the handoff's life.
struct EntryEdgeGeometry {
  std::vector<sharing::EdgeMonitorRect> displays;
  std::vector<sharing::ExposedSegment> segments;
  sharing::ExposedSegment entry;
};

// Places the cursor on the local entry edge at `position` (0..1 along its exposed segments).
InputResult<EntryEdgeGeometry> warp_to_entry_edge(sharing::EdgeDirection direction, double position);

struct EdgePosition {
  bool at_entry_edge = false;
  double position = 0;  // meaningful only when at_entry_edge
};
// Whether the cursor pushes out through the entry edge after motion (dx, dy).
EdgePosition pointer_edge_position(const EntryEdgeGeometry& geometry, int32_t dx, int32_t dy);

// Whether the current displays equal `saved` (same order, same rectangles).
InputResult<bool> display_geometry_unchanged(std::span<const sharing::EdgeMonitorRect> saved);

// Test hooks.
void poison_pointer_speed_cache_for_test();
void reset_pointer_speed_cache_for_test();

}  // namespace danvelo::input
