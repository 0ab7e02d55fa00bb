#include "input/pointer_motion.h"

#include <cmath>
#include <fstream>
#include <limits>

#include "input/key_mapping.h"
#include "input/sim_fixture.h"

namespace danvelo::input {
namespace {

using namespace std::chrono_literals;
using platform::PixelPoint;

class PointerMotionTest : public testing::SimDesktopTest {
 protected:
  PixelPoint cursor() {
    return desk_->with_state([](auto& s) { return s.cursor; });
  }
  void place(int32_t x, int32_t y) {
    desk_->with_state([&](auto& s) { s.cursor = {x, y}; });
  }
  platform::MouseInput last_record() { return std::get<platform::MouseInput>(injected().back()); }
};

TEST_F(PointerMotionTest, NormalisesToPixelCentres) {
  place(5, 500);
  ASSERT_TRUE(inject_pointer_motion(-5, 0));
  EXPECT_EQ(last_record().dx, 17);
  EXPECT_EQ(last_record().flags, 0xC001u);
  EXPECT_EQ(last_record().extra_info, platform::kInjectionTag);
  EXPECT_EQ(cursor(), (PixelPoint{0, 500}));
  ASSERT_TRUE(inject_pointer_motion(1919, 0));
  EXPECT_EQ(last_record().dx, 65518);
  EXPECT_EQ(cursor(), (PixelPoint{1919, 500}));
  ASSERT_TRUE(inject_pointer_motion(5000, 5000));  // clamped: never beyond 65535
  EXPECT_EQ(last_record().dx, 65518);
  EXPECT_LE(last_record().dy, 65535);
  EXPECT_EQ(cursor(), (PixelPoint{1919, 1079}));
}

TEST_F(PointerMotionTest, DriftOfSixteenIsAdoptedUnlessButtonHeld) {
  struct Case {
    int32_t drift_x, drift_y;
    bool button;
    bool adopted;
  };
  const Case cases[] = {{10, 5, false, false}, {10, 6, false, true}, {-16, 0, false, true}, {40, 0, true, false}};
  for (const auto& c : cases) {
    reset_pointer_motion_for_test();
    desk_->with_state([&](auto& s) {
      s.cursor = {500, 500};
      s.down.clear();
      if (c.button) s.down.insert(platform::kVkLeftButton);
    });
    ASSERT_TRUE(inject_pointer_motion(1, 0));  // belief: 501
    place(501 + c.drift_x, 500 + c.drift_y);
    desk_->clock().advance(32ms);
    ASSERT_TRUE(inject_pointer_motion(1, 0));
    PixelPoint want = c.adopted ? PixelPoint{502 + c.drift_x, 500 + c.drift_y} : PixelPoint{502, 500};
    EXPECT_EQ(cursor(), want) << c.drift_x << "," << c.drift_y << " button " << c.button;
  }
}

TEST_F(PointerMotionTest, NoComparisonBefore32Ms) {
  place(500, 500);
  ASSERT_TRUE(inject_pointer_motion(1, 0));
  place(800, 800);
  desk_->clock().advance(31ms);
  ASSERT_TRUE(inject_pointer_motion(1, 0));
  EXPECT_EQ(cursor(), (PixelPoint{502, 500}));
}

TEST_F(PointerMotionTest, PhysicalMoveMakesNextMotionReadCursor) {
  place(500, 500);
  ASSERT_TRUE(inject_pointer_motion(1, 0));
  place(100, 100);
  physical_move_counter().fetch_add(1);
  ASSERT_TRUE(inject_pointer_motion(1, 0));
  EXPECT_EQ(cursor(), (PixelPoint{101, 100}));
}

TEST_F(PointerMotionTest, ClampsToClipAndDropsRemainderTowardIt) {
  PeerPlatformScope windows(kPlatformWindows);
  desk_->with_state([](auto& s) {
    s.cursor = {195, 100};
    s.mouse_speed = 6;  // factor 0.5
    s.clip = platform::PixelRect{100, 50, 200, 150};
  });
  ASSERT_TRUE(inject_pointer_motion(21, 0));  // 195 + 10.5 -> clamped to 199
  EXPECT_EQ(cursor(), (PixelPoint{199, 100}));
  auto c = pointer_motion_cache_for_test();
  EXPECT_EQ(c.cursor_x, 199);
  EXPECT_EQ(c.remainder_x, 0.0);
  // Pushing on at the boundary builds nothing up: one step back moves at once.
  ASSERT_TRUE(inject_pointer_motion(3, 0));
  ASSERT_TRUE(inject_pointer_motion(-2, 0));
  EXPECT_EQ(cursor(), (PixelPoint{198, 100}));
}

TEST_F(PointerMotionTest, CrossingToMonitorWithOtherDpiRescales) {
  PeerPlatformScope windows(kPlatformWindows);
  desk_->with_state([](auto& s) {
    s.monitors = {{{0, 0, 1920, 1080}, 96, true}, {{1920, 0, 3840, 1080}, 192, false}};
    s.cursor = {1915, 500};
  });
  ASSERT_TRUE(inject_pointer_motion(10, 0));  // 1925 at scale 1 is on the second monitor: scale 2
  EXPECT_EQ(cursor(), (PixelPoint{1935, 500}));
  EXPECT_EQ(pointer_motion_cache_for_test().dpi_scale, 2.0);
}

TEST_F(PointerMotionTest, RejectedRecordEmptiesCache) {
  place(500, 500);
  ASSERT_TRUE(inject_pointer_motion(1, 0));
  desk_->with_state([](auto& s) { s.accept_limit = 0; });
  EXPECT_EQ(inject_pointer_motion(1, 0).error(), InputError::partial(0, 1));
  EXPECT_FALSE(pointer_motion_cache_for_test().position_checked_at.has_value());
  desk_->with_state([](auto& s) {
    s.accept_limit.reset();
    s.cursor = {10, 10};
  });
  ASSERT_TRUE(inject_pointer_motion(1, 0));
  EXPECT_EQ(cursor(), (PixelPoint{11, 10}));
  EXPECT_EQ(app_log().find("keyboard_input_failed"), std::string::npos);
}

TEST_F(PointerMotionTest, FailuresAreNamed) {
  struct Case {
    std::function<void(platform::sim::SimDesktopState&)> fault;
    std::string text;
  };
  const Case cases[] = {
      {[](auto& s) { s.fail_dpi_switch = true; }, "pointer DPI context"},
      {[](auto& s) { s.fail_cursor_read = true; }, "pointer move position"},
      {[](auto& s) { s.fail_monitor_lookup = true; }, "pointer move monitor bounds"},
      {[](auto& s) { s.fail_clip_read = true; }, "pointer clipping bounds"},
      {[](auto& s) { s.clip = platform::PixelRect{5, 5, 5, 9}; }, "pointer clipping bounds"},
      {[](auto& s) {
         s.desktop_override = platform::DesktopBounds{0, 0, 0, 1080};
         s.clip = platform::PixelRect{0, 0, 1920, 1080};
       },
       "invalid virtual desktop bounds"},
  };
  for (const auto& c : cases) {
    reset_pointer_motion_for_test();
    desk_->with_state([](auto& s) { s = platform::sim::SimDesktopState{}; });
    desk_->with_state(c.fault);
    EXPECT_EQ(inject_pointer_motion(1, 1).error(), InputError::native(c.text));
  }
  reset_pointer_motion_for_test();
  desk_->with_state([](auto& s) { s = platform::sim::SimDesktopState{}; });
  poison_pointer_target_for_test();
  EXPECT_EQ(inject_pointer_motion(1, 1).error(), InputError::native("pointer target lock poisoned"));
}

TEST_F(PointerMotionTest, DpiAwarenessIsRestored) {
  ASSERT_TRUE(inject_pointer_motion(1, 1));
  ASSERT_TRUE(current_pointer_position());
  EXPECT_EQ(desk_->thread_dpi_awareness(), platform::DpiAwareness::Unaware);
  desk_->with_state([](auto& s) { s.fail_dpi_switch = true; });
  EXPECT_EQ(current_pointer_position().error(), "native input event creation failed: pointer DPI context");
}

TEST_F(PointerMotionTest, WarpValidatesAndCountsEveryAttempt) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), 3e9}) {
    EXPECT_EQ(warp_pointer(bad, 10).error(), "invalid pointer coordinates");
    EXPECT_EQ(warp_pointer(10, bad).error(), "invalid pointer coordinates");
  }
  EXPECT_EQ(physical_move_counter().load(), 0u);
  ASSERT_TRUE(warp_pointer(100.5, -0.4));
  EXPECT_EQ(cursor(), (PixelPoint{101, 0}));
  EXPECT_EQ(physical_move_counter().load(), 1u);
  // SetCursorPos refused: the absolute record places it instead.
  desk_->with_state([](auto& s) { s.fail_cursor_set = true; });
  ASSERT_TRUE(warp_pointer(300, 400));
  EXPECT_EQ(cursor(), (PixelPoint{300, 400}));
  desk_->with_state([](auto& s) { s.accept_limit = 0; });
  EXPECT_EQ(warp_pointer(1, 1).error(), "pointer warp failed");
  EXPECT_EQ(physical_move_counter().load(), 3u);
}

TEST_F(PointerMotionTest, PositionAndDisplays) {
  place(7, 9);
  auto p = current_pointer_position();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->x, 7.0);
  EXPECT_EQ(p->y, 9.0);
  desk_->with_state([](auto& s) {
    s.fail_cursor_read = true;
    s.monitors = {{{1920, 0, 3840, 1080}, 144, false}, {{0, 0, 1920, 1080}, 0, true}};
    s.system_dpi = 120;
  });
  EXPECT_EQ(current_pointer_position().error(), "pointer position unavailable");
  auto d = list_pointer_displays();
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (std::vector<sharing::EdgeMonitorRect>{{1920, 0, 1920, 1080}, {0, 0, 1920, 1080}}));
  EXPECT_EQ(monitor_dpi_scale(1), 1.5);
  EXPECT_EQ(monitor_dpi_scale(2), 1.25);  // falls back to the system DPI
  desk_->with_state([](auto& s) { s.system_dpi = 0; });
  EXPECT_EQ(monitor_dpi_scale(2), 1.0);
  desk_->with_state([](auto& s) { s.fail_enumerate = true; });
  EXPECT_EQ(list_pointer_displays().error(), "native input event creation failed: enumerate pointer displays");
}

}  // namespace
}  // namespace danvelo::input
