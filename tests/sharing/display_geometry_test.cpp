#include "sharing/display_geometry.h"

#include <gtest/gtest.h>

#include "platform/sim/sim_desktop.h"

namespace danvelo::sharing {
namespace {

TEST(ComputeEdgeGeometry, ReadsTheDisplaysAndSortsThem) {
  auto desk = platform::sim::install_sim_desktop();
  desk->with_state([](auto& s) { s.monitors = {{{1920, 0, 3840, 1080}, 96, false}, {{0, 0, 1920, 1080}, 96, true}}; });
  auto g = compute_edge_geometry();
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->monitor_rects, (std::vector<EdgeMonitorRect>{{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}}));
  ASSERT_EQ(g->segment_groups.size(), 4u);
  EXPECT_EQ(g->segment_groups[0].segments, (std::vector<ExposedSegment>{{0, 0, 12, 1068, EdgeDirection::Left}}));
  desk->with_state([](auto& s) { s.fail_enumerate = true; });
  EXPECT_EQ(compute_edge_geometry().error(), "native input event creation failed: enumerate pointer displays");
  platform::reset_desktop();
}

}  // namespace
}  // namespace danvelo::sharing
