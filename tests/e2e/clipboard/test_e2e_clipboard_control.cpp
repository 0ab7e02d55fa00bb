// Two computers, A in dvh1 and B in dvh2, each the program's real services on its own Xvfb: A
// controls B (B placed on A's right edge, A's "physical" mouse pushed past it) while B's clipboard
// owner, an xclip, is stopped. A's user copies a text: B's look at its clipboard before writing it
// waits on the stopped owner (about a second per read), and meanwhile A's motions still reach B's X
// server one after another (counted), B's heartbeat frames keep coming (counted), the session
// holds, and B writes the text in the end.
#include <gtest/gtest.h>
#include <signal.h>

#include "e2e/clipboard/clipboard_hosts.h"
#include "support/two_host_test.h"
#include "tools/fake_input.h"

using namespace danvelo;
using namespace danvelo::testing;
using namespace std::chrono_literals;

namespace {

class ClipboardUnderControl : public TwoHostTest {
 protected:
  ClipboardUnderControl() : TwoHostTest({.name = "clipboard-control", .display_a = 690, .display_b = 710, .tail_a = 6000, .tail_b = 6000}) {}
  void TearDown() override {
    if (owner_ > 0) {
      ::kill(owner_, SIGKILL);
      ::kill(owner_, SIGCONT);
    }
    hands_.reset();
    TwoHostTest::TearDown();
  }
  pid_t owner_ = 0;
  std::unique_ptr<tools::PhysicalInput> hands_;
};

TEST_F(ClipboardUnderControl, AStoppedOwnerHoldsUpNeitherPointerNorHeartbeats) {
  auto paired = pair_hosts(*a_, *b_);
  ASSERT_TRUE(paired) << paired.error();
  for (NetnsHost* h : {a_.get(), b_.get()}) set_sync(*h, true);
  auto connected = connect_paired(*a_, *b_, *paired);
  ASSERT_TRUE(connected) << connected.error();

  // B's owner takes the clipboard unseen by B's watcher (held), then stops answering.
  hold_watcher(*b_, true);
  auto pid = on_display(*b_, "printf owner | setsid xclip -selection clipboard -i -quiet >/dev/null 2>&1 & echo $!");
  ASSERT_TRUE(pid) << "xclip did not start on B";
  owner_ = std::stoi(*pid);
  ASSERT_TRUE(eventually([&] { return clipboard(*b_) == "owner"; }, 10s, 100ms)) << "xclip did not take B's clipboard";
  ASSERT_EQ(::kill(owner_, SIGSTOP), 0);

  Json layout{{"revision", 1}, {"placements", Json::array({Json{{"deviceId", paired->b_device}, {"direction", "right"}, {"order", 0}}})}};
  ASSERT_TRUE(a_->invoke("configure_sharing_layout", Json{{"layout", layout}}));
  auto hands = in_netns(a_->netns(), [&] { return tools::PhysicalInput::open(a_->display()); });
  ASSERT_TRUE(hands) << hands.error();
  hands_ = std::move(*hands);
  auto on_b = XiRecorder::start(*b_);
  ASSERT_TRUE(on_b) << "danvelo-xi-record did not start on B";
  ASSERT_TRUE(eventually(
      [&] {
        hands_->move(40, 0);
        hands_->sync();
        return sharing_phase(*a_) == "remote";
      },
      8s, 50ms))
      << "A did not hand control to B";

  // A's text reaches B, whose look now waits on the stopped owner (about a second per read): until
  // B has written it, each motion of A's reaches B before the next is made.
  const size_t applied = count_events(*b_, "event=clipboard_text_applied");
  const size_t offered = count_events(*a_, "event=clipboard_offered");
  const uint64_t frames0 = reliable_frames_received(*a_);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(copy(*a_, "while-stopped"));
  ASSERT_TRUE(eventually([&] { return count_events(*a_, "event=clipboard_offered") > offered; }, 10s, 10ms)) << "A did not offer its text";
  int delivered = 0;
  while (count_events(*b_, "event=clipboard_text_applied") == applied && delivered < 500) {
    on_b->clear();
    hands_->move(delivered % 2 ? -3 : 3, 1);
    hands_->sync();
    if (!on_b->wait_for_line("motion ", 10s)) break;
    ++delivered;
  }
  EXPECT_GE(delivered, 10) << "motions reached B while its clipboard was looked at";
  // B's Heartbeat every 250 ms and its answers to A's kept coming: at least two frames a second.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(reliable_frames_received(*a_) - frames0, static_cast<uint64_t>(2 * seconds)) << seconds << " s";

  // The text was written in the end; the session held throughout.
  ASSERT_TRUE(eventually([&] { return count_events(*b_, "event=clipboard_text_applied") > applied; }, 15s, 100ms))
      << "B did not write A's text";
  EXPECT_EQ(sessions_in(*a_, "authenticated").size(), 1u);
  EXPECT_EQ(sharing_phase(*a_), "remote");
  hold_watcher(*b_, false);
}

}  // namespace
