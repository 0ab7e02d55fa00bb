// Two computers, A in dvh1 and B in dvh2, each the program's real services on its own Xvfb: B is
// placed on A's right edge; A's "physical" mouse pushed past that edge hands control to B, input
// typed on A arrives on B, pushing back past B's left edge returns it, three Escapes on A take
// it back at once, and B ending the session while a key is held releases it on B.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/two_host_test.h"
#include "tools/fake_input.h"

#include <X11/Xlib.h>

using namespace danvelo;
using namespace danvelo::testing;
using namespace std::chrono_literals;

namespace {

constexpr unsigned kKeycodeA = 38;
constexpr unsigned kKeycodeEscape = 9;

class CrossingTest : public TwoHostTest {
 protected:
  CrossingTest() : TwoHostTest({.name = "sharing", .display_a = 510, .display_b = 530, .tail_a = 6000}) {}
  void TearDown() override {
    heal();
    hands_.reset();
    TwoHostTest::TearDown();
  }
  // A and B paired and connected, and A's "physical" mouse and keyboard open.
  void pair_and_take_hands() {
    auto paired = pair_hosts(*a_, *b_);
    ASSERT_TRUE(paired) << paired.error();
    paired_ = *paired;
    auto connected = connect_paired(*a_, *b_, paired_);
    ASSERT_TRUE(connected) << connected.error();
    auto hands = in_netns(a_->netns(), [&] { return tools::PhysicalInput::open(a_->display()); });
    ASSERT_TRUE(hands) << hands.error();
    hands_ = std::move(*hands);
  }
  // B placed at `side` of A's screen.
  base::Result<Json> place_b(int revision, const char* side) {
    Json layout{{"revision", revision},
                {"placements", Json::array({Json{{"deviceId", paired_.b_device}, {"direction", side}, {"order", 0}}})}};
    return a_->invoke("configure_sharing_layout", Json{{"layout", layout}});
  }
  // A's mouse pushed right until B has control.
  bool cross_right() { return push_until(40, 0, "remote"); }
  // A's mouse moved by (dx, dy) again and again until A's phase is `want`.
  bool push_until(int dx, int dy, const char* want) {
    return eventually(
        [&] {
          hands_->move(dx, dy);
          hands_->sync();
          return sharing_phase(*a_) == want;
        },
        8s, 50ms);
  }

  // Drops every frame on the bridge between the two hosts until heal().
  bool cut() {
    cut_ = std::system("nft add table bridge dvcut && "
                       "nft add chain bridge dvcut forward '{ type filter hook forward priority 0; policy drop; }'") == 0;
    return cut_;
  }
  void heal() {
    if (cut_) cut_ = std::system("nft delete table bridge dvcut") != 0;
  }

  std::unique_ptr<tools::PhysicalInput> hands_;
  PairedHosts paired_;
  bool cut_ = false;
};

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The pointer of `h`, as a client of its display sees it.
std::pair<int, int> pointer_of(const NetnsHost& h) {
  return in_netns(h.netns(), [&] {
    std::pair<int, int> at{-1, -1};
    if (Display* d = XOpenDisplay(h.display().c_str())) {
      Window root, child;
      int wx = 0, wy = 0;
      unsigned mask = 0;
      XQueryPointer(d, DefaultRootWindow(d), &root, &child, &at.first, &at.second, &wx, &wy, &mask);
      XCloseDisplay(d);
    }
    return at;
  });
}

// The sides at which `h` keeps cards of `device`.
std::vector<std::string> sides_of(const NetnsHost& h, const std::string& device) {
  std::vector<std::string> out;
  auto st = h.invoke("placements_status");
  if (!st || !(*st)["slots"].is_object()) return out;
  for (const auto& [side, list] : (*st)["slots"].items())
    for (const auto& c : list)
      if (text(c, "deviceId") == device) out.push_back(side);
  return out;
}

bool lists(const NetnsHost& h, const char* key, const std::string& id) {
  auto st = h.invoke("sharing_status");
  if (!st || !(*st)[key].is_array()) return false;
  for (const auto& v : (*st)[key])
    if (v.is_string() && v.get<std::string>() == id) return true;
  return false;
}

TEST_F(CrossingTest, PushPastTheEdgeTypeAndComeBack) {
  NetnsHost& a = *a_;
  NetnsHost& b = *b_;
  auto paired = pair_hosts(a, b);
  ASSERT_TRUE(paired) << paired.error();
  auto connected = connect_paired(a, b, *paired);
  ASSERT_TRUE(connected) << connected.error();

  Json layout{{"revision", 1}, {"placements", Json::array({Json{{"deviceId", paired->b_device}, {"direction", "right"}, {"order", 0}}})}};
  auto configured = a.invoke("configure_sharing_layout", Json{{"layout", layout}});
  ASSERT_TRUE(configured) << configured.error();
  EXPECT_EQ((*configured)["edgeArmed"], true);
  auto capture = a.invoke("capture_status");
  ASSERT_TRUE(capture);
  ASSERT_EQ((*capture)["running"], true) << base::json::dump_compact(*capture);

  auto hands = in_netns(a.netns(), [&] { return tools::PhysicalInput::open(a.display()); });
  ASSERT_TRUE(hands) << hands.error();
  hands_ = std::move(*hands);
  auto on_b = XiRecorder::start(b);
  ASSERT_TRUE(on_b) << "danvelo-xi-record did not start on B";

  // 1. Past A's right edge: B has control.
  ASSERT_TRUE(cross_right()) << base::json::dump_compact(*a.invoke("sharing_status"));
  auto st = a.invoke("sharing_status");
  EXPECT_EQ((*st)["active"], true);
  EXPECT_EQ((*st)["edgeDirection"], "right");

  // 2. Motion and a key typed on A arrive on B.
  on_b->clear();
  hands_->move(5, 3);
  hands_->key(kKeycodeA, true);
  hands_->key(kKeycodeA, false);
  hands_->sync();
  EXPECT_TRUE(on_b->wait_for_line("motion ", 3s)) << "no motion reached B";
  EXPECT_TRUE(on_b->wait_for_line("key_press ", 3s)) << "no key reached B";
  EXPECT_TRUE(on_b->wait_for_line("key_release ", 3s));

  // 3. Back past B's left edge: A is local again, its cursor at the matching point of its edge.
  EXPECT_TRUE(eventually(
      [&] {
        hands_->move(-40, 0);
        hands_->sync();
        return sharing_phase(a) == "local";
      },
      8s, 50ms))
      << "control did not come back through B's left edge";
  EXPECT_TRUE(text(*a.invoke("sharing_status"), "lastError").empty());

  // 4. Three Escapes while remote take control back at once.
  std::this_thread::sleep_for(700ms);  // past the must-leave time at the edge
  ASSERT_TRUE(cross_right());
  for (int i = 0; i < 3; ++i) {
    hands_->key(kKeycodeEscape, true);
    hands_->key(kKeycodeEscape, false);
    hands_->sync();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(eventually([&] { return sharing_phase(a) == "local"; }, 3s));
  EXPECT_EQ(text(*a.invoke("sharing_status"), "lastError"), "ERR_USER_EMERGENCY_STOP");

  // 5. B ends the session while a key typed on A is held: B lets the key go and A is local again.
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(cross_right());
  on_b->clear();
  hands_->key(kKeycodeA, true);
  hands_->sync();
  ASSERT_TRUE(on_b->wait_for_line("key_press ", 3s));
  const std::string b_session = text(sessions_in(b, "authenticated").at(0), "sessionId");
  ASSERT_TRUE(b.invoke("disconnect_transport", Json{{"sessionId", b_session}}));
  EXPECT_TRUE(on_b->wait_for_line("key_release ", 3s)) << "the key stayed down on B";
  // Local input is A's again at once, and so is the phase: B ended the session on purpose, its
  // lease went with it, so nothing is waited out.
  EXPECT_TRUE(eventually([&] { return (*a.invoke("sharing_status"))["active"] == false && sharing_phase(a) != "remote"; }, 5s));
  EXPECT_TRUE(eventually([&] { return sharing_phase(a) == "local"; }, 8s));
  // Whether the watchdog or the forwarder's next send notices first, it is a notice.
  EXPECT_EQ(text(*a.invoke("sharing_status"), "lastError"), "ERR_SHARING_PEER_ENDED_CONTROL");
  hands_->key(kKeycodeA, false);
  hands_->sync();
}

// The link to B dies under an idle session and A's mouse keeps pushing at the edge. B silent for
// longer than two heartbeat periods: the edge refuses at once, without a try (the pointer stays on
// A) and the sharing status names the session as not reachable, until B is heard again.
TEST_F(CrossingTest, APushTowardADeadLinkTriesOnceThenTheEdgeRefusesUntilThePeerIsHeard) {
  NetnsHost& a = *a_;
  NetnsHost& b = *b_;
  auto paired = pair_hosts(a, b);
  ASSERT_TRUE(paired) << paired.error();
  auto connected = connect_paired(a, b, *paired);
  ASSERT_TRUE(connected) << connected.error();
  Json layout{{"revision", 1}, {"placements", Json::array({Json{{"deviceId", paired->b_device}, {"direction", "right"}, {"order", 0}}})}};
  auto configured = a.invoke("configure_sharing_layout", Json{{"layout", layout}});
  ASSERT_TRUE(configured) << configured.error();
  auto hands = in_netns(a.netns(), [&] { return tools::PhysicalInput::open(a.display()); });
  ASSERT_TRUE(hands) << hands.error();
  hands_ = std::move(*hands);
  const std::string session = text(sessions_in(a, "authenticated").at(0), "sessionId");

  ASSERT_TRUE(cut()) << "nft could not cut the bridge";
  std::this_thread::sleep_for(1500ms);  // B silent for six heartbeat periods
  auto push = [&] {
    hands_->move(40, 0);
    hands_->sync();
  };
  ASSERT_TRUE(eventually(
      [&] {
        push();
        return lists(a, "unreachableSessionIds", session);
      },
      9s, 50ms))
      << "no handoff went unanswered\n" << a.log_tail();
  EXPECT_EQ(sharing_phase(a), "local");
  const size_t tries = count(a.app_log(), "event=edge_enter_requested");
  EXPECT_EQ(tries, 0u) << a.log_tail();
  EXPECT_EQ(count(a.app_log(), "event=edge_enter_blocked reason=peer_silent"), 1u) << a.log_tail();
  EXPECT_EQ(count(a.app_log(), "event=edge_refused_until_peer_answers"), 1u);
  // Two more seconds of pushing while the session still stands: refused each time, at once.
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until) {
    push();
    EXPECT_NE(sharing_phase(a), "remote");
  }
  EXPECT_EQ(count(a.app_log(), "event=edge_enter_requested"), tries) << a.log_tail();
  EXPECT_EQ(sharing_phase(a), "local");

  // B heard again (the same session, or the one that replaced it): the edge lets the pointer through.
  heal();
  ASSERT_TRUE(eventually([&] { return sessions_in(a, "authenticated").size() == 1 && sessions_in(b, "authenticated").size() == 1; },
                         60s, 100ms));
  std::this_thread::sleep_for(700ms);  // past the must-leave time at the edge
  EXPECT_TRUE(cross_right()) << a.log_tail();
  EXPECT_FALSE(lists(a, "unreachableSessionIds", text(sessions_in(a, "authenticated").at(0), "sessionId")));
}

// A crosses into B through A's right edge: B keeps A at its left edge, the way in. A's user then
// moves B to A's top and crosses there: B moves its one card of A to its bottom edge.
TEST_F(CrossingTest, EachCrossingPlacesTheControllerAtTheEdgeItCameInThrough) {
  NetnsHost& a = *a_;
  NetnsHost& b = *b_;
  ASSERT_NO_FATAL_FAILURE(pair_and_take_hands());
  ASSERT_TRUE(place_b(1, "right"));
  const std::vector<std::string> left{"left"}, bottom{"bottom"};
  ASSERT_TRUE(push_until(40, 0, "remote")) << a.log_tail();
  EXPECT_TRUE(eventually([&] { return sides_of(b, paired_.a_device) == left; }, 5s)) << b.log_tail();
  ASSERT_TRUE(push_until(-40, 0, "local")) << a.log_tail();

  ASSERT_TRUE(place_b(2, "top"));
  std::this_thread::sleep_for(700ms);  // past the must-leave time at the edge
  ASSERT_TRUE(push_until(0, -40, "remote")) << a.log_tail();
  EXPECT_TRUE(eventually([&] { return sides_of(b, paired_.a_device) == bottom; }, 5s)) << b.log_tail();
  EXPECT_EQ(count(b.app_log(), "event=controller_kept_on_side"), 2u) << b.log_tail();
}

// B, which A controls, quits: its orderly close took its hold on the input with it, so A is local
// at once, its own mouse moves its pointer again, nothing is waited out, and A's own Quit right
// after drains (the fixture's end checks status 0 and drained=true).
TEST_F(CrossingTest, WhenTheControlledComputerQuitsControlComesBackAtOnceAndTheQuitDrains) {
  NetnsHost& a = *a_;
  NetnsHost& b = *b_;
  ASSERT_NO_FATAL_FAILURE(pair_and_take_hands());
  ASSERT_TRUE(place_b(1, "right"));
  ASSERT_TRUE(cross_right()) << a.log_tail();

  const auto quit = std::chrono::steady_clock::now();
  EXPECT_EQ(b.end_with(SIGTERM), "exit 0");
  EXPECT_EQ(b.exit_drain_failure(), "");
  EXPECT_TRUE(eventually(
      [&] {
        auto st = a.invoke("sharing_status");
        return st && (*st)["active"] == false && text(*st, "phase") == "local";
      },
      8s, 10ms))
      << a.log_tail();
  std::cerr << "local again " << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - quit).count()
            << " ms after B's Quit\n";
  const auto before = pointer_of(a);
  EXPECT_TRUE(eventually(
      [&] {
        hands_->move(-30, 0);
        hands_->sync();
        return pointer_of(a) != before;
      },
      3s, 50ms))
      << "A's own mouse does not move A's pointer";
  EXPECT_EQ(count(a.app_log(), "event=await_confirmed_expiry "), 0u) << a.log_tail();
}

// The link dies while A controls B: A gives the session up and waits until B's hold on the input
// must have run out. A Quit in that wait ends it: A exits with status 0, its runtime drained.
TEST_F(CrossingTest, AQuitWhileWaitingOutADeadLinksLeaseDrains) {
  NetnsHost& a = *a_;
  ASSERT_NO_FATAL_FAILURE(pair_and_take_hands());
  ASSERT_TRUE(place_b(1, "right"));
  ASSERT_TRUE(cross_right()) << a.log_tail();
  ASSERT_TRUE(cut()) << "nft could not cut the bridge";
  ASSERT_TRUE(eventually([&] { return count(a.app_log(), "event=await_confirmed_expiry ") > 0; }, 15s, 50ms)) << a.log_tail();
  EXPECT_EQ(a.end_with(SIGTERM), "exit 0");
  EXPECT_EQ(a.exit_drain_failure(), "") << a.log_tail();
  EXPECT_NE(a.app_log().find("reason=stopping"), std::string::npos) << a.log_tail();
}

// A's mouse taken as an absolute device (a tablet, or a virtual machine's "tablet" pointer): while
// B holds control, B's pointer moves by the displacement, the first event after a pause not at
// all, and pushing back through B's entry edge returns control.
class AbsoluteCrossingTest : public CrossingTest {
 protected:
  AbsoluteCrossingTest() { ::setenv("DANVELO_TESTHOST_ABSOLUTE_DEVICE", "Xvfb mouse", 1); }
  ~AbsoluteCrossingTest() override { ::unsetenv("DANVELO_TESTHOST_ABSOLUTE_DEVICE"); }
};

TEST_F(AbsoluteCrossingTest, MovesByTheDisplacementAndComesBack) {
  NetnsHost& a = *a_;
  NetnsHost& b = *b_;
  ASSERT_NO_FATAL_FAILURE(pair_and_take_hands());
  ASSERT_TRUE(place_b(1, "right"));

  // Positions past A's right edge (the device reports beyond the screen; the pointer stops at it).
  int x = 1700;
  ASSERT_TRUE(eventually(
      [&] {
        hands_->move_to(x += 40, 540);
        hands_->sync();
        return sharing_phase(a) == "remote";
      },
      8s, 50ms))
      << base::json::dump_compact(*a.invoke("sharing_status"));

  // After a pause the first position moves nothing; the next ones move by their displacement.
  std::this_thread::sleep_for(400ms);
  auto b_pointer = [&] { return pointer_of(b); };
  const auto before = b_pointer();
  ASSERT_GE(before.first, 0);
  hands_->move_to(1000, 300);
  hands_->move_to(1010, 290);
  hands_->move_to(1004, 290);
  hands_->sync();
  const std::pair<int, int> want{before.first + 4, before.second - 10};
  EXPECT_TRUE(eventually([&] { return b_pointer() == want; }, 3s, 20ms))
      << "B's pointer went from " << before.first << "," << before.second << " to " << b_pointer().first << ","
      << b_pointer().second;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(b_pointer(), want);  // and no further

  // Leftwards through B's left edge, where the pointer came in: control comes back.
  x = 1004;
  EXPECT_TRUE(eventually(
      [&] {
        hands_->move_to(x -= 40, 290);
        hands_->sync();
        return sharing_phase(a) == "local";
      },
      8s, 50ms))
      << "control did not come back through B's left edge";
  EXPECT_TRUE(text(*a.invoke("sharing_status"), "lastError").empty());
}

}  // namespace
