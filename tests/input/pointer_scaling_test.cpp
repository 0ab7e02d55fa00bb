#include "input/pointer_scaling.h"

#include <cmath>
#include <fstream>
#include <limits>

#include "input/key_mapping.h"
#include "input/pointer_motion.h"
#include "input/sim_fixture.h"

namespace danvelo::input {
namespace {

using namespace std::chrono_literals;
using sharing::EdgeDirection;

class PointerScalingTest : public testing::SimDesktopTest {
 protected:
  void speed(std::optional<uint32_t> s) {
    desk_->with_state([&](auto& st) { st.mouse_speed = s; });
  }
  platform::PixelPoint cursor() {
    return desk_->with_state([](auto& s) { return s.cursor; });
  }
};

TEST(MouseSpeedFactor, Table) {
  EXPECT_EQ(mouse_speed_factor(0), 0.0);
  EXPECT_EQ(mouse_speed_factor(1), 0.03125);
  EXPECT_EQ(mouse_speed_factor(2), 0.0625);
  for (uint32_t s = 3; s <= 10; ++s) EXPECT_EQ(mouse_speed_factor(s), 1.0 - (10 - s) / 8.0) << s;
  for (uint32_t s = 10; s <= 20; ++s) EXPECT_EQ(mouse_speed_factor(s), 1.0 + (s - 10) / 4.0) << s;
  EXPECT_EQ(mouse_speed_factor(21), 0.0);
}

TEST_F(PointerScalingTest, WindowsPeerSpeedTen) {
  PeerPlatformScope p(kPlatformWindows);
  auto r = pointer_scale_from_system_speed(3, -2, 0, 0, 100, 100, 1.0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->x, 103);
  EXPECT_EQ(r->y, 98);
  EXPECT_EQ(r->remainder_x, 0.0);
  EXPECT_EQ(r->remainder_y, 0.0);
}

TEST_F(PointerScalingTest, SpeedSixCarriesHalfPixels) {
  PeerPlatformScope p(kPlatformWindows);
  speed(6);
  const std::pair<int32_t, double> want[] = {{101, -0.5}, {101, 0.0}, {102, -0.5}, {102, 0.0}};
  int32_t x = 100;
  double rem = 0;
  for (const auto& [wx, wr] : want) {
    auto r = pointer_scale_from_system_speed(1, 0, rem, 0, x, 0, 1.0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->x, wx);
    EXPECT_EQ(r->remainder_x, wr);
    x = r->x;
    rem = r->remainder_x;
  }
}

TEST_F(PointerScalingTest, MacAndUnsetPeers) {
  {
    PeerPlatformScope p(kPlatformMacos);
    auto r = pointer_scale_from_system_speed(5, 0, 0, 0, 0, 0, 1.5);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->x, 10);
    EXPECT_EQ(r->remainder_x, 0.0);
  }
  speed(1);
  auto r = pointer_scale_from_system_speed(7, -9, 0.25, 0, 10, 10, 3.0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->x, 17);
  EXPECT_EQ(r->y, 1);
  EXPECT_EQ(r->remainder_x, 0.25);
}

TEST_F(PointerScalingTest, Refusals) {
  struct Case {
    uint8_t platform;
    double dpi;
    std::optional<uint32_t> speed;
    InputError want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {kPlatformLinux, 1.0, 10, InputError::unsupported()},
      {kPlatformOther, 1.0, 10, InputError::unsupported()},
      {kPlatformWindows, 0.0, 10, InputError::native("invalid pointer DPI scale")},
      {kPlatformWindows, std::nan(""), 10, InputError::native("invalid pointer DPI scale")},
      {kPlatformMacos, -1.0, 10, InputError::native("invalid pointer scale")},
      {kPlatformMacos, inf, 10, InputError::native("invalid pointer scale")},
      {kPlatformMacos, 1e-9, 10, InputError::native("pointer scale outside subpixel precision")},
      {kPlatformMacos, 1e308, 10, InputError::native("pointer scale outside subpixel precision")},
      {kPlatformWindows, 1.0, 0, InputError::native("pointer system speed")},
      {kPlatformWindows, 1.0, 21, InputError::native("pointer system speed")},
      {kPlatformWindows, 1.0, std::nullopt, InputError::native("pointer system speed")},
  };
  for (const auto& c : cases) {
    reset_pointer_speed_cache_for_test();
    speed(c.speed);
    PeerPlatformScope p(c.platform);
    auto r = pointer_scale_from_system_speed(1, 1, 0, 0, 0, 0, c.dpi);
    ASSERT_FALSE(r) << int(c.platform) << " " << c.dpi;
    EXPECT_EQ(r.error(), c.want) << int(c.platform) << " " << c.dpi;
  }
  // An unreadable speed caches nothing: the next valid reading is used at once.
  speed(14);
  PeerPlatformScope p(kPlatformWindows);
  EXPECT_EQ(pointer_scale_from_system_speed(2, 0, 0, 0, 0, 0, 1.0)->x, 4);
  poison_pointer_speed_cache_for_test();
  desk_->clock().advance(1s);
  EXPECT_EQ(pointer_scale_from_system_speed(2, 0, 0, 0, 0, 0, 1.0).error(), InputError::native("pointer speed cache poisoned"));
}

TEST_F(PointerScalingTest, SpeedIsCachedForOneSecond) {
  PeerPlatformScope p(kPlatformWindows);
  speed(20);
  EXPECT_EQ(pointer_scale_from_system_speed(2, 0, 0, 0, 0, 0, 1.0)->x, 7);
  speed(10);
  desk_->clock().advance(999ms);
  EXPECT_EQ(pointer_scale_from_system_speed(2, 0, 0, 0, 0, 0, 1.0)->x, 7);
  desk_->clock().advance(1ms);
  EXPECT_EQ(pointer_scale_from_system_speed(2, 0, 0, 0, 0, 0, 1.0)->x, 2);
}

TEST_F(PointerScalingTest, WarpPositionsAndInsets) {
  desk_->with_state([](auto& s) {
    s.monitors = {{{0, 0, 1920, 1080}, 96, true}};
  });
  auto g = warp_to_entry_edge(EdgeDirection::Left, 0.0);
  ASSERT_TRUE(g);
  EXPECT_EQ(cursor(), (platform::PixelPoint{32, 12}));
  ASSERT_TRUE(warp_to_entry_edge(EdgeDirection::Left, 1.0));
  EXPECT_EQ(cursor(), (platform::PixelPoint{32, 1067}));
  ASSERT_TRUE(warp_to_entry_edge(EdgeDirection::Bottom, 0.5));
  EXPECT_EQ(cursor(), (platform::PixelPoint{960, 1079 - 32}));

  // A display 20 pixels wide: inset 19.
  desk_->with_state([](auto& s) { s.monitors = {{{0, 0, 20, 600}, 96, true}}; });
  ASSERT_TRUE(warp_to_entry_edge(EdgeDirection::Left, 0.5));
  EXPECT_EQ(cursor().x, 19);
  ASSERT_TRUE(warp_to_entry_edge(EdgeDirection::Right, 0.5));
  EXPECT_EQ(cursor().x, 0);

  // Two segments of lengths 100 and 300: position 0.5 lands 100 pixels into the second.
  desk_->with_state([](auto& s) {
    s.monitors = {{{0, 0, 1000, 124}, 96, true}, {{0, 124, 1000, 448}, 96, false}};
  });
  auto two = sharing::exposed_edge_segments(*list_pointer_displays(), EdgeDirection::Right, sharing::kEdgeMargin);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  ASSERT_EQ((*two)[0].end - (*two)[0].start, 100.0);
  ASSERT_EQ((*two)[1].end - (*two)[1].start, 300.0);
  auto w = warp_to_entry_edge(EdgeDirection::Right, 0.5);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->entry, (*two)[1]);
  EXPECT_EQ(cursor().y, static_cast<int32_t>((*two)[1].start + 100));
  EXPECT_EQ(w->segments, *two);
}

TEST_F(PointerScalingTest, WarpErrorsAndRefusedPlacement) {
  EXPECT_EQ(warp_to_entry_edge(EdgeDirection::Left, 1.5).error(), InputError::native("invalid edge position"));
  EXPECT_EQ(warp_to_entry_edge(EdgeDirection::Left, std::nan("")).error(), InputError::native("invalid edge position"));
  desk_->with_state([](auto& s) { s.monitors = {{{0, 0, 20, 20}, 96, true}}; });
  EXPECT_EQ(warp_to_entry_edge(EdgeDirection::Left, 0.5).error(), InputError::native("no usable exposed display edge"));
  desk_->with_state([](auto& s) { s.fail_enumerate = true; });
  EXPECT_EQ(warp_to_entry_edge(EdgeDirection::Left, 0.5).error(), InputError::native("pointer display geometry"));
  desk_->with_state([](auto& s) {
    s = platform::sim::SimDesktopState{};
    s.fail_cursor_set = true;
    s.accept_limit = 0;
  });
  auto g = warp_to_entry_edge(EdgeDirection::Top, 0.5);
  ASSERT_TRUE(g);  // the handoff proceeds
  EXPECT_EQ(g->entry.direction, EdgeDirection::Top);
}

TEST_F(PointerScalingTest, EdgePositionAndDisplayChanges) {
  desk_->with_state([](auto& s) { s.monitors = {{{0, 0, 1920, 1080}, 96, true}, {{1920, 0, 3840, 1080}, 96, false}}; });
  auto g = warp_to_entry_edge(EdgeDirection::Left, 0.25);
  ASSERT_TRUE(g);
  desk_->with_state([](auto& s) { s.cursor = {3, 540}; });
  auto at = pointer_edge_position(*g, -4, 0);
  EXPECT_TRUE(at.at_entry_edge);
  EXPECT_DOUBLE_EQ(at.position, (540.0 - 12) / 1056);
  EXPECT_FALSE(pointer_edge_position(*g, 4, 0).at_entry_edge);  // moving away
  // Motion that does not point at the entry edge is answered without reading the cursor.
  const auto reads = desk_->with_state([](auto& s) { return s.cursor_reads; });
  EXPECT_FALSE(pointer_edge_position(*g, 0, -4).at_entry_edge);
  EXPECT_FALSE(pointer_edge_position(*g, 0, 0).at_entry_edge);
  EXPECT_EQ(desk_->with_state([](auto& s) { return s.cursor_reads; }), reads);
  desk_->with_state([](auto& s) { s.cursor = {7, 540}; });
  EXPECT_FALSE(pointer_edge_position(*g, -4, 0).at_entry_edge);  // beyond the tolerance
  desk_->with_state([](auto& s) { s.fail_cursor_read = true; });
  EXPECT_FALSE(pointer_edge_position(*g, -4, 0).at_entry_edge);

  EXPECT_TRUE(*display_geometry_unchanged(g->displays));
  desk_->with_state([](auto& s) { std::swap(s.monitors[0], s.monitors[1]); });
  EXPECT_FALSE(*display_geometry_unchanged(g->displays));
  desk_->with_state([](auto& s) { s.fail_enumerate = true; });
  EXPECT_EQ(display_geometry_unchanged(g->displays).error(), InputError::native("pointer display geometry"));
}

}  // namespace
}  // namespace danvelo::input
