#include "sharing/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace danvelo::sharing {
namespace {

using D = EdgeDirection;
using Rects = std::vector<EdgeMonitorRect>;
using Segs = std::vector<ExposedSegment>;

const EdgeMonitorRect kA{0, 0, 1920, 1080};

TEST(ExposedEdgeSegments, SingleDisplay) {
  Rects r{kA};
  EXPECT_EQ(*exposed_edge_segments(r, D::Left, 12), (Segs{{0, 0, 12, 1068, D::Left}}));
  EXPECT_EQ(*exposed_edge_segments(r, D::Right, 12), (Segs{{0, 1919, 12, 1068, D::Right}}));
  EXPECT_EQ(*exposed_edge_segments(r, D::Top, 12), (Segs{{0, 0, 12, 1908, D::Top}}));
  EXPECT_EQ(*exposed_edge_segments(r, D::Bottom, 12), (Segs{{0, 1079, 12, 1908, D::Bottom}}));
}

TEST(ExposedEdgeSegments, SideBySideAndOffset) {
  Rects r{kA, {1920, 0, 1920, 1080}};
  EXPECT_EQ(*exposed_edge_segments(r, D::Right, 12), (Segs{{1, 3839, 12, 1068, D::Right}}));
  EXPECT_EQ(*exposed_edge_segments(r, D::Left, 12), (Segs{{0, 0, 12, 1068, D::Left}}));
  EXPECT_EQ(*exposed_edge_segments(r, D::Top, 12), (Segs{{0, 0, 12, 1908, D::Top}, {1, 0, 1932, 3828, D::Top}}));
  Rects offset{kA, {1920, 200, 1920, 800}};
  auto right = exposed_edge_segments(offset, D::Right, 12);
  ASSERT_TRUE(right);
  EXPECT_EQ(*right, (Segs{{0, 1919, 12, 188, D::Right}, {1, 3839, 212, 988, D::Right}, {0, 1919, 1012, 1068, D::Right}}));
}

TEST(ExposedEdgeSegments, Refusals) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Rects rects;
    double margin;
    D dir;
    std::string want;
  };
  const Case cases[] = {
      {{}, 12, D::Left, "invalid or empty display geometry"},
      {{kA}, -1, D::Left, "invalid or empty display geometry"},
      {{kA}, nan, D::Left, "invalid or empty display geometry"},
      {{{0, 0, 0, 10}}, 12, D::Left, "invalid display rectangle"},
      {{{0, 0, inf, 10}}, 12, D::Left, "invalid display rectangle"},
      {{{1e308, 0, 1e308, 10}}, 12, D::Left, "invalid display rectangle"},
      {{kA, kA}, 12, D::Left, "overlapping or mirrored displays are not supported"},
      {{kA, {100, 100, 10, 10}}, 12, D::Left, "overlapping or mirrored displays are not supported"},
      {{{0, 0, 20, 1080}}, 12, D::Top, "no usable exposed display edge"},
      {{{0, 0, 1920, 24}}, 12, D::Left, "no usable exposed display edge"},
  };
  for (const auto& c : cases) EXPECT_EQ(exposed_edge_segments(c.rects, c.dir, c.margin).error(), c.want);
  // Sharing only an edge is fine; a narrow display still has its long sides; -0 margin counts as 0.
  EXPECT_TRUE(exposed_edge_segments(Rects{kA, {0, 1080, 1920, 1080}}, D::Left, 12));
  EXPECT_TRUE(exposed_edge_segments(Rects{{0, 0, 20, 1080}}, D::Left, 12));
  EXPECT_EQ(exposed_edge_segments(Rects{{0, 0, 10, 10}}, D::Left, -0.0)->front().start, 0.0);
}

TEST(EdgeGeometry, SortsRectanglesAndFailsOnAnEmptySide) {
  auto g = edge_geometry_of(Rects{{1920, 0, 1920, 1080}, kA});
  ASSERT_TRUE(g);
  EXPECT_EQ(g->monitor_rects, (Rects{kA, {1920, 0, 1920, 1080}}));
  ASSERT_EQ(g->segment_groups.size(), 4u);
  EXPECT_EQ(g->segment_groups[1].direction, D::Right);
  EXPECT_EQ(g->segment_groups[1].segments, (Segs{{1, 3839, 12, 1068, D::Right}}));
  EXPECT_EQ(edge_geometry_of(Rects{{0, 0, 20, 1080}}).error(), "no usable exposed display edge");
}

TEST(EdgePositionOf, HitsWithinToleranceMovingToward) {
  Segs left{{0, 0, 12, 1068, D::Left}};
  auto hit = edge_position_of(left, 6, 540, -1, 0, 6);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->index, 0u);
  EXPECT_DOUBLE_EQ(hit->position, 528.0 / 1056);
  EXPECT_FALSE(edge_position_of(left, 6.5, 540, -1, 0, 6));
  EXPECT_FALSE(edge_position_of(left, 0, 540, 1, 0, 6));    // moving right at the left edge
  EXPECT_FALSE(edge_position_of(left, 0, 1068, -1, 0, 6));  // end is exclusive
  EXPECT_FALSE(edge_position_of(left, 0, 540, -1, 0, std::nan("")));
  EXPECT_FALSE(edge_position_of({}, 0, 540, -1, 0, 6));
  Segs right{{0, 1919, 12, 188, D::Right}, {0, 1919, 1012, 1068, D::Right}};
  auto second = edge_position_of(right, 1919.5, 1040, 2, 0, 6);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->index, 1u);
  EXPECT_DOUBLE_EQ(second->position, (176.0 + 28) / 232);
  EXPECT_FALSE(edge_position_of(right, 1920, 1040, 2, 0, 6));
  Segs bottom{{0, 1079, 12, 1908, D::Bottom}};
  EXPECT_TRUE(edge_position_of(bottom, 100, 1079, 0, 1, 6));
  EXPECT_FALSE(edge_position_of(bottom, 100, 1079, 0, -1, 6));
}

TEST(EdgePointAt, EndsAndInset) {
  Segs s{{0, 0, 12, 112, D::Left}, {1, 0, 200, 500, D::Left}};
  auto p0 = edge_point_at(s, 0, 5);
  ASSERT_TRUE(p0);
  EXPECT_EQ(p0->segment, s[0]);
  EXPECT_EQ(p0->x, 5.0);
  EXPECT_EQ(p0->y, 12.0);
  auto p1 = edge_point_at(s, 1, 0);
  EXPECT_EQ(p1->segment, s[1]);
  EXPECT_EQ(p1->y, 499.0);
  auto half = edge_point_at(s, 0.5, 0);
  EXPECT_EQ(half->segment, s[1]);
  EXPECT_EQ(half->y, 300.0);
  Segs bottom{{0, 1079, 12, 1908, D::Bottom}};
  EXPECT_EQ(edge_point_at(bottom, 0, 3)->y, 1076.0);
  for (double bad : {-0.1, 1.1, std::nan("")}) EXPECT_EQ(edge_point_at(s, bad, 0).error(), "invalid edge position");
  EXPECT_EQ(edge_point_at(s, 0.5, -1).error(), "invalid edge position");
  EXPECT_EQ(edge_point_at({}, 0.5, 0).error(), "invalid edge position");
}

TEST(DisplayRectsEqual, OrderAndNan) {
  Rects a{kA, {1920, 0, 10, 10}};
  Rects b{{1920, 0, 10, 10}, kA};
  EXPECT_TRUE(display_rects_equal(a, a));
  EXPECT_FALSE(display_rects_equal(a, b));
  EXPECT_FALSE(display_rects_equal(a, Rects{kA}));
  Rects n{{std::nan(""), 0, 1, 1}};
  EXPECT_FALSE(display_rects_equal(n, n));
}

}  // namespace
}  // namespace danvelo::sharing
