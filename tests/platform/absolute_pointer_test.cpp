// Absolute pointer motion: the range onto the screen, and when a stroke starts anew.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/x11/absolute_pointer.h"

namespace danvelo::platform::x11 {
namespace {

TEST(AbsoluteToScreen, MapsTheRangeAsTheServerDoes) {
  struct Case {
    ValuatorAxis axis;
    double value;
    int extent;
    double want;
  };
  const std::vector<Case> cases = {
      {{true, 0, 32767}, 0, 1920, 0},       {{true, 0, 32767}, 16384, 1920, 960},
      {{true, 0, 32767}, 32767, 1920, 1920.0 * 32767 / 32768},
      {{true, 100, 199}, 150, 1000, 500},   // an offset range
      {{true, -1, -1}, 1000, 1920, 1000},   // no range: device units are pixels
      {{true, 5, 5}, 7, 1920, 7},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(absolute_to_screen(c.axis, c.value, c.extent), c.want) << c.value;
}

TEST(AbsolutePointerTracker, DisplacementPerDeviceAndFreshStrokes) {
  const PointerAxes tablet{{true, 0, 32767}, {true, 0, 32767}};
  const PointerAxes pixels{{true, -1, -1}, {true, -1, -1}};
  const PointerAxes mouse{};
  using D = AbsolutePointerTracker::Delta;
  struct Step {
    int device;
    const PointerAxes* axes;
    std::optional<double> x, y;
    uint32_t time;
    D want;
  };
  const std::vector<Step> steps = {
      {2, &pixels, 1000, 300, 10, {0, 0}},         // the first event: a position only
      {2, &pixels, 1010, 290, 20, {10, -10}},
      {2, &pixels, 1004, std::nullopt, 30, {-6, 0}},  // y absent: unchanged
      {2, &pixels, std::nullopt, 295, 40, {0, 5}},
      {3, &mouse, 4, -2, 45, {4, -2}},              // a relative device: as reported
      {2, &pixels, 500, 500, 50, {0, 0}},           // back from another device: starts anew
      {2, &pixels, 505, 500, 300, {5, 0}},          // 250 ms: still the same stroke
      {2, &pixels, 600, 600, 551, {0, 0}},          // a longer pause: starts anew
      {2, &pixels, 601, 600, 560, {1, 0}},
      {4, &tablet, 0, 0, 570, {0, 0}},              // another absolute device
      {4, &tablet, 16384, 8192, 575, {960, 270}},
      {4, &tablet, 16384, 8192, 580, {0, 0}},
      {4, &tablet, 16400, 8192, 4294967290u, {0, 0}},  // server time far ahead: a pause
      {4, &tablet, 16416, 8192, 10, {16.0 * 1920 / 32768, 0}},  // the clock wrapped: 16 ms later
  };
  AbsolutePointerTracker t;
  t.set_screen(1920, 1080);
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    auto d = t.motion(s.device, *s.axes, s.x, s.y, s.time);
    EXPECT_DOUBLE_EQ(d.dx, s.want.dx) << i;
    EXPECT_DOUBLE_EQ(d.dy, s.want.dy) << i;
  }
  // After a change of the devices nothing carries over.
  t.reset();
  EXPECT_EQ(t.motion(4, tablet, 20000, 8192, 20), (D{0, 0}));
}

TEST(RawValuesKind, PositionsAreThePointerAfterTheEventAndNotItsChange) {
  using P = ScreenPoint;
  struct Case {
    std::optional<double> x, y;
    P after;
    std::optional<P> before;
    RawValues want;
  };
  const std::vector<Case> cases = {
      {1000, 300, {1000, 300}, P{1279, 400}, RawValues::Positions},  // XTEST's absolute motion
      {1000, 300, {1000, 300}, std::nullopt, RawValues::Positions},
      {1000.2, 299.7, {1000, 300}, P{5, 5}, RawValues::Positions},     // within half a pixel
      {1000, std::nullopt, {1000, 300}, P{1279, 400}, RawValues::Positions},
      {5, 0, {1284, 400}, P{1279, 400}, RawValues::Changes},           // a relative move
      {5, 0, {1284, 400}, std::nullopt, RawValues::Changes},
      {1, 1, {1, 1}, P{0, 0}, RawValues::Changes},                     // both readings agree
      {1000, 300, {1279, 300}, P{1279, 400}, RawValues::Changes},     // clamped: not the position
      {std::nullopt, std::nullopt, {10, 10}, std::nullopt, RawValues::Changes},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(raw_values_kind(c.x, c.y, c.after, c.before), c.want) << i;
  }
}

TEST(ReadRawValues, APositionTellsUnlessLaterMotionOrOurWarpMayHaveHiddenIt) {
  using P = ScreenPoint;
  constexpr auto C = RawValues::Changes;
  constexpr auto Pos = RawValues::Positions;
  const P warp{400, 300};
  struct Case {
    std::optional<double> x, y;
    std::optional<P> answer, before, warp;
    std::optional<RawValues> last;
    RawValues want;
  };
  const std::vector<Case> cases = {
      {900, 400, P{900, 400}, warp, warp, C, Pos},       // handled after our warp: the answer tells
      {3, 4, P{403, 304}, warp, warp, Pos, C},
      {0, 400, warp, warp, warp, Pos, Pos},               // our warp went after the event: as last shown
      {-2, 4, warp, warp, warp, C, C},
      {900, 400, warp, warp, warp, C, Pos},               // too large for a mouse
      {400, 300, warp, warp, std::nullopt, C, Pos},       // no warp pending: the answer tells
      {2, 3, std::nullopt, warp, warp, std::nullopt, C},  // later motion queued, nothing shown yet
      {2, 3, std::nullopt, std::nullopt, std::nullopt, Pos, Pos},
      {500, 0, std::nullopt, std::nullopt, std::nullopt, C, Pos},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(read_raw_values(c.x, c.y, c.answer, c.before, c.warp, c.last), c.want) << i;
  }
}

}  // namespace
}  // namespace danvelo::platform::x11
