#include "platform/x11/own_event_queue.h"

#include <gtest/gtest.h>

namespace danvelo::platform::x11 {
namespace {

using namespace std::chrono_literals;
using K = OwnEventKind;

TEST(OwnEventQueue, MatchesInOrderPerDeviceAndExpires) {
  OwnEventQueue q;
  base::Instant t0{std::chrono::seconds(100)};
  q.push({3, K::KeyDown, 38}, t0);
  q.push({3, K::KeyUp, 38}, t0);
  q.push({2, K::ButtonDown, 1}, t0);
  EXPECT_FALSE(q.match({3, K::KeyUp, 38}, t0));    // not the head
  EXPECT_FALSE(q.match({4, K::KeyDown, 38}, t0));  // another device
  EXPECT_FALSE(q.match({3, K::KeyDown, 39}, t0));  // another keycode
  EXPECT_TRUE(q.match({2, K::ButtonDown, 1}, t0)); // devices are independent
  EXPECT_TRUE(q.match({3, K::KeyDown, 38}, t0));
  EXPECT_TRUE(q.match({3, K::KeyUp, 38}, t0 + 1s));  // exactly 1 s old: still live
  EXPECT_FALSE(q.match({3, K::KeyUp, 38}, t0));      // each echo once
  q.push({3, K::KeyDown, 40}, t0);
  EXPECT_EQ(q.pending(t0 + 1s), 1u);
  EXPECT_FALSE(q.match({3, K::KeyDown, 40}, t0 + 1s + 1ns));
  EXPECT_EQ(q.pending(t0), 0u);
}

TEST(OwnEventQueue, SkippedMotionDoesNotBlockButtons) {
  OwnEventQueue q;
  base::Instant t{std::chrono::seconds(5)};
  q.push({2, K::Motion, 0}, t);
  q.push({2, K::Motion, 0}, t);
  q.push({2, K::ButtonDown, 4}, t);
  EXPECT_TRUE(q.match({2, K::ButtonDown, 4}, t));
  EXPECT_EQ(q.pending(t), 0u);
  // A motion event never skips a pending button.
  q.push({2, K::ButtonDown, 4}, t);
  q.push({2, K::Motion, 0}, t);
  EXPECT_FALSE(q.match({2, K::Motion, 0}, t));
  EXPECT_EQ(q.pending(t), 2u);
}

}  // namespace
}  // namespace danvelo::platform::x11
