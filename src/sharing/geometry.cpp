#include "sharing/geometry.h"

#include <algorithm>
#include <cmath>
#include <compare>

namespace danvelo::sharing {
namespace {

struct Interval {
  double a;
  double b;
};

bool finite_rect(const EdgeMonitorRect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height) &&
         std::isfinite(r.x + r.width) && std::isfinite(r.y + r.height);
}

bool overlaps(const EdgeMonitorRect& i, const EdgeMonitorRect& j) {
  return i.x < j.x + j.width && j.x < i.x + i.width && i.y < j.y + j.height && j.y < i.y + i.height;
}

// Whether q's edge touches r's edge on side d.
bool touches(const EdgeMonitorRect& r, const EdgeMonitorRect& q, EdgeDirection d) {
  switch (d) {
    case EdgeDirection::Left: return std::fabs(q.x + q.width - r.x) < kTouchTolerance;
    case EdgeDirection::Right: return std::fabs(r.x + r.width - q.x) < kTouchTolerance;
    case EdgeDirection::Top: return std::fabs(q.y + q.height - r.y) < kTouchTolerance;
    case EdgeDirection::Bottom: return std::fabs(r.y + r.height - q.y) < kTouchTolerance;
  }
  return false;
}

bool vertical(EdgeDirection d) { return d == EdgeDirection::Left || d == EdgeDirection::Right; }

}  // namespace

const char* edge_direction_name(EdgeDirection d) {
  switch (d) {
    case EdgeDirection::Left: return "left";
    case EdgeDirection::Right: return "right";
    case EdgeDirection::Top: return "top";
    case EdgeDirection::Bottom: return "bottom";
  }
  return "left";
}

const char* edge_direction_debug_name(EdgeDirection d) {
  switch (d) {
    case EdgeDirection::Left: return "Left";
    case EdgeDirection::Right: return "Right";
    case EdgeDirection::Top: return "Top";
    case EdgeDirection::Bottom: return "Bottom";
  }
  return "Left";
}

std::optional<EdgeDirection> edge_direction_from_index(uint8_t index) {
  if (index > 3) return std::nullopt;
  return static_cast<EdgeDirection>(index);
}

base::Result<std::vector<ExposedSegment>> exposed_edge_segments(std::span<const EdgeMonitorRect> rects,
                                                                EdgeDirection direction, double margin) {
  if (rects.empty() || !std::isfinite(margin) || margin < 0) return base::fail("invalid or empty display geometry");
  for (size_t i = 0; i < rects.size(); ++i) {
    const auto& r = rects[i];
    if (!finite_rect(r) || r.width <= 0 || r.height <= 0) return base::fail("invalid display rectangle");
    for (size_t j = 0; j < i; ++j)
      if (overlaps(r, rects[j])) return base::fail("overlapping or mirrored displays are not supported");
  }
  std::vector<ExposedSegment> out;
  std::vector<Interval> free, next;
  for (size_t i = 0; i < rects.size(); ++i) {
    const auto& r = rects[i];
    double normal = 0;
    Interval span{};
    switch (direction) {
      case EdgeDirection::Left: normal = r.x; span = {r.y, r.y + r.height}; break;
      case EdgeDirection::Right: normal = r.x + r.width - 1; span = {r.y, r.y + r.height}; break;
      case EdgeDirection::Top: normal = r.y; span = {r.x, r.x + r.width}; break;
      case EdgeDirection::Bottom: normal = r.y + r.height - 1; span = {r.x, r.x + r.width}; break;
    }
    free.assign(1, span);
    for (size_t q = 0; q < rects.size(); ++q) {
      if (q == i || !touches(r, rects[q], direction)) continue;
      const auto& o = rects[q];
      Interval extent = vertical(direction) ? Interval{o.y, o.y + o.height} : Interval{o.x, o.x + o.width};
      next.clear();
      for (const auto& iv : free) {
        if (extent.b <= iv.a || iv.b <= extent.a) {
          next.push_back(iv);
          continue;
        }
        if (iv.a < extent.a) next.push_back({iv.a, extent.a});
        if (extent.b < iv.b) next.push_back({extent.b, iv.b});
      }
      free.swap(next);
    }
    for (const auto& iv : free)
      if (iv.b - iv.a > 2 * margin) out.push_back({i, normal, iv.a + margin, iv.b - margin, direction});
  }
  std::sort(out.begin(), out.end(), [](const ExposedSegment& a, const ExposedSegment& b) {
    if (auto c = std::strong_order(a.start, b.start); c != 0) return c < 0;
    if (auto c = std::strong_order(a.normal, b.normal); c != 0) return c < 0;
    return a.monitor_index < b.monitor_index;
  });
  if (out.empty()) return base::fail("no usable exposed display edge");
  return out;
}

base::Result<EdgeGeometry> edge_geometry_of(std::vector<EdgeMonitorRect> rects) {
  std::sort(rects.begin(), rects.end(), [](const EdgeMonitorRect& a, const EdgeMonitorRect& b) {
    if (auto c = std::strong_order(a.x, b.x); c != 0) return c < 0;
    if (auto c = std::strong_order(a.y, b.y); c != 0) return c < 0;
    if (auto c = std::strong_order(a.width, b.width); c != 0) return c < 0;
    return std::strong_order(a.height, b.height) < 0;
  });
  EdgeGeometry g;
  for (auto d : {EdgeDirection::Left, EdgeDirection::Right, EdgeDirection::Top, EdgeDirection::Bottom}) {
    auto segs = exposed_edge_segments(rects, d, kEdgeMargin);
    if (!segs) return std::unexpected(segs.error());
    g.segment_groups.push_back({d, std::move(*segs)});
  }
  g.monitor_rects = std::move(rects);
  return g;
}

std::optional<EdgeHit> edge_position_of(std::span<const ExposedSegment> segments, double x, double y, double dx,
                                        double dy, double tolerance) {
  if (!std::isfinite(tolerance) || tolerance < 0 || !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(dx) ||
      !std::isfinite(dy) || segments.empty())
    return std::nullopt;
  double total = 0;
  for (const auto& s : segments) total += s.end - s.start;
  double before = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    const auto& s = segments[i];
    bool toward = false;
    double along = 0;
    switch (s.direction) {
      case EdgeDirection::Left:
        toward = dx < 0 && x >= s.normal && std::fabs(x - s.normal) <= tolerance;
        along = y;
        break;
      case EdgeDirection::Right:
        toward = dx > 0 && x < s.normal + 1 && std::fabs(x - s.normal) <= tolerance;
        along = y;
        break;
      case EdgeDirection::Top:
        toward = dy < 0 && y >= s.normal && std::fabs(y - s.normal) <= tolerance;
        along = x;
        break;
      case EdgeDirection::Bottom:
        toward = dy > 0 && y < s.normal + 1 && std::fabs(y - s.normal) <= tolerance;
        along = x;
        break;
    }
    if (toward && s.start <= along && along < s.end) return EdgeHit{i, (before + along - s.start) / total};
    before += s.end - s.start;
  }
  return std::nullopt;
}

base::Result<EdgePoint> edge_point_at(std::span<const ExposedSegment> segments, double t, double inset) {
  if (!std::isfinite(t) || t < 0 || t > 1 || segments.empty() || !std::isfinite(inset) || inset < 0)
    return base::fail("invalid edge position");
  double total = 0;
  for (const auto& s : segments) total += s.end - s.start;
  double r = t * total;
  for (size_t i = 0; i < segments.size(); ++i) {
    const auto& s = segments[i];
    double d = s.end - s.start;
    if (i + 1 < segments.size() && !(r < d)) {
      r -= d;
      continue;
    }
    double along = s.start + std::min(r, std::max(d - 1, 0.0));
    switch (s.direction) {
      case EdgeDirection::Left: return EdgePoint{s, s.normal + inset, along};
      case EdgeDirection::Right: return EdgePoint{s, s.normal - inset, along};
      case EdgeDirection::Top: return EdgePoint{s, along, s.normal + inset};
      case EdgeDirection::Bottom: return EdgePoint{s, along, s.normal - inset};
    }
  }
  return base::fail("invalid edge position");
}

bool display_rects_equal(std::span<const EdgeMonitorRect> a, std::span<const EdgeMonitorRect> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

}  // namespace danvelo::sharing
