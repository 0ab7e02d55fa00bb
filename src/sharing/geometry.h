#pragma once
// Edge geometry: where the pointer can leave the desktop (the exposed stretches of display
// edges), positions along a side, and points just inside an edge. Pure functions.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"

namespace danvelo::sharing {

// The side of the local desktop.
enum class EdgeDirection : uint8_t { Left = 0, Right = 1, Top = 2, Bottom = 3 };

const char* edge_direction_name(EdgeDirection d);        // "left"
const char* edge_direction_debug_name(EdgeDirection d);  // "Left"
std::optional<EdgeDirection> edge_direction_from_index(uint8_t index);

// One display in desktop pixels, covering x <= px < x + width, y <= py < y + height.
struct EdgeMonitorRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const EdgeMonitorRect&) const = default;
};

// One free stretch of a display edge, trimmed by the margin.
struct ExposedSegment {
  uint64_t monitor_index = 0;  // into the rectangle list it was computed from
  double normal = 0;           // x of a left/right edge, y of a top/bottom edge (outermost pixel)
  double start = 0;            // along the edge, start < end
  double end = 0;
  EdgeDirection direction = EdgeDirection::Left;
  bool operator==(const ExposedSegment&) const = default;
};

struct EdgeSegmentGroup {
  EdgeDirection direction = EdgeDirection::Left;
  std::vector<ExposedSegment> segments;
  bool operator==(const EdgeSegmentGroup&) const = default;
};

inline constexpr double kTouchTolerance = 0.01;
inline constexpr double kEdgeMargin = 12.0;
inline constexpr double kEntryTolerance = 6.0;

// The exposed segments of one side, sorted by start, normal, monitor index; or one of
// "invalid or empty display geometry", "invalid display rectangle", "overlapping or mirrored
// displays are not supported", "no usable exposed display edge".
base::Result<std::vector<ExposedSegment>> exposed_edge_segments(std::span<const EdgeMonitorRect> rects,
                                                                EdgeDirection direction, double margin);

// The rectangles sorted by x, y, width, height and the four groups (left, right, top, bottom)
// computed from them with the 12-pixel margin; the first error is the result.
struct EdgeGeometry {
  std::vector<EdgeMonitorRect> monitor_rects;
  std::vector<EdgeSegmentGroup> segment_groups;
};
base::Result<EdgeGeometry> edge_geometry_of(std::vector<EdgeMonitorRect> rects);

// The segment the pointer pushes against (within `tolerance` of its edge line, moving toward
// it) and the position along the whole side, 0 <= position < 1.
struct EdgeHit {
  uint64_t index = 0;
  double position = 0;
};
std::optional<EdgeHit> edge_position_of(std::span<const ExposedSegment> segments, double x, double y, double dx,
                                        double dy, double tolerance);

// The point `inset` pixels inside the edge at position t of the side, or "invalid edge position".
struct EdgePoint {
  ExposedSegment segment;
  double x = 0;
  double y = 0;
};
base::Result<EdgePoint> edge_point_at(std::span<const ExposedSegment> segments, double t, double inset);

// Same length and equal x, y, width, height at every place (a NaN is never equal).
bool display_rects_equal(std::span<const EdgeMonitorRect> a, std::span<const EdgeMonitorRect> b);

}  // namespace danvelo::sharing
