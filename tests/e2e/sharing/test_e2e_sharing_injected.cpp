// Two computers, A in dvh1 and B in dvh2, each the program's real services on its own Xvfb, B on
// A's right edge and in control after A's mouse crossed to it. Absolute motion injected on A
// through the X server's XTest device (as `xdotool mousemove` and remote-desktop servers send it)
// moves B's pointer by the displacement: the first position moves nothing, the next ones by their
// change, and a sweep to the left takes the pointer back through B's entry edge.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/two_host_test.h"
#include "tools/fake_input.h"

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

using namespace danvelo;
using namespace danvelo::testing;
using namespace std::chrono_literals;

namespace {

std::optional<std::pair<double, double>> motion_at(const std::string& line) {
  double x = 0, y = 0;
  if (std::sscanf(line.c_str(), "motion %lf %lf", &x, &y) != 2) return std::nullopt;
  return std::pair{x, y};
}

class InjectedMotionTest : public TwoHostTest {
 protected:
  InjectedMotionTest() : TwoHostTest({.name = "sharing-injected", .display_a = 630, .display_b = 650, .tail_a = 6000}) {}
  void TearDown() override {
    hands_.reset();
    if (xtest_) XCloseDisplay(xtest_);
    TwoHostTest::TearDown();
  }
  // XTest's absolute motion on A, as another client there sends it.
  void xtest_to(int x, int y) {
    XTestFakeMotionEvent(xtest_, -1, x, y, CurrentTime);
    XSync(xtest_, False);
  }
  std::unique_ptr<tools::PhysicalInput> hands_;
  Display* xtest_ = nullptr;
};

TEST_F(InjectedMotionTest, XTestPositionsMoveTheOtherPointerByTheirDisplacement) {
  NetnsHost& a = *a_;
  NetnsHost& b = *b_;
  auto paired = pair_connect_right(a, b);
  ASSERT_TRUE(paired) << paired.error();
  auto hands = in_netns(a.netns(), [&] { return tools::PhysicalInput::open(a.display()); });
  ASSERT_TRUE(hands) << hands.error();
  hands_ = std::move(*hands);
  xtest_ = in_netns(a.netns(), [&] { return XOpenDisplay(a.display().c_str()); });
  ASSERT_NE(xtest_, nullptr);
  auto on_b = XiRecorder::start(b);
  ASSERT_TRUE(on_b) << "danvelo-xi-record did not start on B";

  // A's mouse crosses to B and moves on, away from B's left edge.
  ASSERT_TRUE(eventually(
      [&] {
        hands_->move(40, 0);
        hands_->sync();
        return sharing_phase(a) == "remote";
      },
      8s, 50ms));
  for (int i = 0; i < 10; ++i) hands_->move(20, 0);
  hands_->sync();
  std::this_thread::sleep_for(800ms);  // past the must-leave time at the entry edge
  on_b->clear();
  hands_->move(1, 0);
  hands_->sync();
  std::optional<std::pair<double, double>> start;
  ASSERT_TRUE(on_b->wait_for([&](const std::string& l) { return (start = motion_at(l)).has_value(); }, 3s));

  // The first position moves nothing, the next one by its change from the first.
  on_b->clear();
  xtest_to(1000, 300);
  xtest_to(1050, 290);
  std::optional<std::pair<double, double>> at;
  EXPECT_TRUE(on_b->wait_for([&](const std::string& l) { return (at = motion_at(l)).has_value(); }, 3s)) << "no motion reached B";
  ASSERT_TRUE(at);
  EXPECT_EQ(at->first - start->first, 50) << "B's pointer went from " << start->first << " to " << at->first;
  EXPECT_EQ(at->second - start->second, -10);
  EXPECT_EQ(sharing_phase(a), "remote");

  // Leftwards, 100 pixels a position: back through B's left edge, where the pointer came in.
  bool home = false;
  for (int x = 950; x >= 0 && !home; x -= 100) {
    xtest_to(x, 290);
    home = eventually([&] { return sharing_phase(a) == "local"; }, 100ms, 20ms);
  }
  EXPECT_TRUE(home || eventually([&] { return sharing_phase(a) == "local"; }, 3s)) << "control did not come back through B's left edge";
}

}  // namespace
