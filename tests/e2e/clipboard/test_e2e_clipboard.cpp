// Two computers, A in dvh1 and B in dvh2, each the program's real services on its own Xvfb with
// clipboard sync on, and xclip as the user's other programs. The link fails for 15 s (nftables on
// the bridge), long enough for the session to be replaced, or a computer restarts, while the users
// copy; once a new session is live, no copy that a user made last is gone from both clipboards, and
// no tick of either watcher brings an older copy back. Where which offer lands first decides the
// outcome, one side's watcher is held (test route) until the other side has had its turn.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "e2e/clipboard/clipboard_hosts.h"
#include "support/two_host_test.h"

using namespace danvelo;
using namespace danvelo::testing;
using namespace std::chrono_literals;

namespace {

class ClipboardOutage : public TwoHostTest {
 protected:
  ClipboardOutage() : TwoHostTest({.name = "clipboard", .display_a = 650, .display_b = 670, .tail_a = 6000, .tail_b = 6000}) {}
  void TearDown() override {
    heal();
    TwoHostTest::TearDown();
  }

  // Paired, sync on at both, A's session to B live, and A's user's copy of `word` reached B.
  void connect_and_copy(const std::string& word) {
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_TRUE(copy(*a_, word));
    ASSERT_TRUE(eventually([&] { return clipboard(*b_) == word; }, 10s, 100ms)) << holdings();
  }
  void connect() {
    auto paired = pair_hosts(*a_, *b_);
    ASSERT_TRUE(paired) << paired.error();
    paired_ = *paired;
    for (NetnsHost* h : {a_.get(), b_.get()}) set_sync(*h, true);
    auto connected = connect_paired(*a_, *b_, *paired);
    ASSERT_TRUE(connected) << connected.error();
  }
  // `host`, stopped, starts again; the session to it is live again afterwards (the other side
  // dials it, as it has heard it announce itself, when nobody did).
  void start_again(NetnsHost& host) {
    ASSERT_TRUE(host.restart());
    if (!eventually([&] { return one_session_each(); }, 15s, 200ms)) {
      NetnsHost& other = &host == a_.get() ? *b_ : *a_;
      const std::string device = &host == a_.get() ? paired_.a_device : paired_.b_device;
      std::optional<Json> seen;
      ASSERT_TRUE(eventually([&] { return (seen = neighbour(other, device)).has_value(); }, 30s, 500ms))
          << other.netns() << " does not list the restarted host";
      auto r = other.invoke("connect_transport", Json{{"discoveryId", text(*seen, "id")}});
      ASSERT_TRUE(r) << r.error();
    }
    ASSERT_TRUE(eventually([&] { return one_session_each(); }, 30s, 200ms)) << "no session after the restart\n" << statuses();
  }
  std::string holdings() { return "A holds \"" + clipboard(*a_) + "\", B holds \"" + clipboard(*b_) + "\""; }
  std::string statuses() {
    return base::json::dump_compact(a_->transport_status()) + "\n" + base::json::dump_compact(b_->transport_status());
  }
  bool one_session_each() {
    return sessions_in(*a_, "authenticated").size() == 1 && sessions_in(*b_, "authenticated").size() == 1;
  }

  // The link fails for 15 s: `at_cut` runs right after the cut, while the session still looks live,
  // `apart` once both sides have ended it, `before_heal` right before the link returns; then a new
  // session is live on both.
  using Step = std::function<void()>;
  void outage(const Step& at_cut, const Step& apart, const Step& before_heal = [] {}) {
    ASSERT_TRUE(cut()) << "nft could not cut the bridge";
    const auto cut_at = std::chrono::steady_clock::now();
    at_cut();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(eventually([&] { return sessions_in(*a_, "authenticated").empty() && sessions_in(*b_, "authenticated").empty(); },
                           20s, 200ms))
        << "the session outlived the outage\n" << statuses();
    apart();
    if (HasFatalFailure()) return;
    std::this_thread::sleep_until(cut_at + 15s);
    before_heal();
    if (HasFatalFailure()) return;
    heal();
    ASSERT_TRUE(eventually([&] { return one_session_each(); }, 30s, 200ms)) << "no new session after the outage\n" << statuses();
  }

  // A holds `on_a` and B `on_b` within 10 s, and still so after several ticks of both watchers.
  void settles_on(const std::string& on_a, const std::string& on_b) {
    ASSERT_TRUE(eventually([&] { return clipboard(*a_) == on_a && clipboard(*b_) == on_b; }, 10s, 100ms)) << holdings();
    const auto settled_at = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - settled_at < 2s) {
      ASSERT_EQ(clipboard(*a_), on_a) << holdings();
      ASSERT_EQ(clipboard(*b_), on_b) << holdings();
    }
  }

  // Frames between the hosts are dropped on the bridge, in this namespace, until heal(); with
  // `one_way_from_` set, only those that host sends.
  bool cut() {
    std::string command = "nft add table bridge dvcut && nft add chain bridge dvcut forward '{ type filter hook forward priority 0; policy ";
    if (one_way_from_) {
      command += "accept; }' && nft add rule bridge dvcut forward iifname " + one_way_from_->netns() + "-br drop";
    } else {
      command += "drop; }'";
    }
    cut_ = std::system(command.c_str()) == 0;
    return cut_;
  }
  void heal() {
    if (cut_) cut_ = std::system("nft delete table bridge dvcut") != 0;
  }

  bool cut_ = false;
  const NetnsHost* one_way_from_ = nullptr;
  PairedHosts paired_;
};

TEST_F(ClipboardOutage, TheCopyMadeOnADuringAnOutageIsWhatBothEndWith) {
  ASSERT_NO_FATAL_FAILURE(connect_and_copy("before"));
  ASSERT_NO_FATAL_FAILURE(outage([&] { ASSERT_TRUE(copy(*a_, "during")); }, [] {}));
  settles_on("during", "during");
}

// A copied "before" itself; B's user copies meanwhile. A's watcher has several turns under the
// new session before B's looks.
TEST_F(ClipboardOutage, TheCopyMadeOnBDuringAnOutageIsWhatBothEndWith) {
  ASSERT_NO_FATAL_FAILURE(connect_and_copy("before"));
  ASSERT_NO_FATAL_FAILURE(outage([] {}, [&] { ASSERT_TRUE(copy(*b_, "duringB")); }, [&] { hold_watcher(*b_, true); }));
  std::this_thread::sleep_for(2s);
  hold_watcher(*b_, false);
  settles_on("duringB", "duringB");
}

// Both users copy while apart; A's copy is written on B before B's watcher has looked. Each ends
// with the other's copy.
TEST_F(ClipboardOutage, BothCopiesMadeWhileApartSurvive) {
  ASSERT_NO_FATAL_FAILURE(connect_and_copy("before"));
  ASSERT_NO_FATAL_FAILURE(outage(
      [] {},
      [&] {
        ASSERT_TRUE(copy(*a_, "fromA"));
        ASSERT_TRUE(copy(*b_, "fromB"));
      },
      [&] { hold_watcher(*b_, true); }));
  ASSERT_TRUE(eventually([&] { return clipboard(*b_) == "fromA"; }, 10s, 100ms)) << holdings();
  hold_watcher(*b_, false);
  settles_on("fromB", "fromA");
}

// B received A's "first"; B's user turns sync off, A's user copies "second" (B drops it, and A
// counts it as read there), B's user turns sync on (and once more while it is on): B never offers
// A's older text back, neither at once nor after an outage.
TEST_F(ClipboardOutage, TurningSyncOnDoesNotSendThePeersTextBack) {
  ASSERT_NO_FATAL_FAILURE(connect_and_copy("first"));
  set_sync(*b_, false);
  const size_t seen_on_a = detections(*a_);
  ASSERT_TRUE(copy(*a_, "second"));
  ASSERT_TRUE(eventually([&] { return detections(*a_) > seen_on_a; }, 10s, 100ms)) << "A's watcher did not look\n" << holdings();
  set_sync(*b_, true);
  settles_on("second", "first");
  set_sync(*b_, true);
  settles_on("second", "first");
  ASSERT_NO_FATAL_FAILURE(outage([] {}, [] {}));
  settles_on("second", "first");
}

// B's copy goes out over the old session in the first seconds of the cut, while it still looks
// live, and never arrives; A's watcher has several turns under the new session before B's.
TEST_F(ClipboardOutage, ACopySentIntoTheDeadSessionIsWhatBothEndWith) {
  ASSERT_NO_FATAL_FAILURE(connect_and_copy("before"));
  ASSERT_NO_FATAL_FAILURE(outage(
      [&] {
        const size_t offered = count_events(*b_, "event=clipboard_offered");
        ASSERT_TRUE(copy(*b_, "duringB"));
        ASSERT_TRUE(eventually([&] { return count_events(*b_, "event=clipboard_offered") > offered; }, 10s, 50ms))
            << "B did not offer its copy";
        ASSERT_EQ(sessions_in(*b_, "authenticated").size(), 1u) << "the old session had ended before B's offer";
      },
      [] {}, [&] { hold_watcher(*b_, true); }));
  std::this_thread::sleep_for(2s);  // A's watcher ticks a few times under the new session
  hold_watcher(*b_, false);
  settles_on("duringB", "duringB");
}

// A's "X" reached B before the outage; after it B's copy reached A; A's user copies "X" again.
TEST_F(ClipboardOutage, CopyingAgainWhatWasSentBeforeAReconnectionArrives) {
  ASSERT_NO_FATAL_FAILURE(connect_and_copy("X"));
  ASSERT_NO_FATAL_FAILURE(outage([] {}, [] {}));
  ASSERT_TRUE(copy(*b_, "Z"));
  settles_on("Z", "Z");
  ASSERT_TRUE(copy(*a_, "X"));
  settles_on("X", "X");
}

// A's "X" reached B; then the link loses A's frames: B's "Y" reaches A, but A's answer does not;
// A's user copies "X" again, which B could take for the older one. Once the link is back, the
// re-copy, the newest, is what both end with.
TEST_F(ClipboardOutage, CopyingAgainAfterALostAnswerIsWhatBothEndWith) {
  ASSERT_NO_FATAL_FAILURE(connect_and_copy("X"));
  one_way_from_ = a_.get();
  ASSERT_NO_FATAL_FAILURE(outage(
      [&] {
        ASSERT_TRUE(copy(*b_, "Y"));
        ASSERT_TRUE(eventually([&] { return clipboard(*a_) == "Y"; }, 10s, 100ms)) << holdings();
        const size_t seen_on_a = detections(*a_);
        ASSERT_TRUE(copy(*a_, "X"));
        ASSERT_TRUE(eventually([&] { return detections(*a_) > seen_on_a; }, 10s, 50ms)) << "A's watcher did not look";
      },
      [] {}));
  settles_on("X", "X");
}

// Both users copy while B's program is stopped; when B starts, A offers its copy at once, racing
// B's first look at its clipboard: neither copy is lost, each ends with the other's.
TEST_F(ClipboardOutage, ACopyMadeWhileStoppedHoldsAgainstThePeersFirstOffer) {
  ASSERT_NO_FATAL_FAILURE(connect_and_copy("X"));
  ASSERT_TRUE(b_->stop());
  ASSERT_TRUE(copy(*b_, "Y"));
  ASSERT_TRUE(copy(*a_, "W"));
  ASSERT_NO_FATAL_FAILURE(start_again(*b_));
  settles_on("Y", "W");
}

// A copy made while the other side's program was stopped, on that side, is what both end with: B
// stops, its user copies, B starts; later the same with A.
TEST_F(ClipboardOutage, ACopyMadeAroundARestartIsWhatBothEndWith) {
  ASSERT_NO_FATAL_FAILURE(connect_and_copy("X"));
  ASSERT_TRUE(b_->stop());
  ASSERT_TRUE(copy(*b_, "Y"));
  ASSERT_NO_FATAL_FAILURE(start_again(*b_));
  settles_on("Y", "Y");

  ASSERT_TRUE(copy(*b_, "X2"));
  settles_on("X2", "X2");
  ASSERT_TRUE(a_->stop());
  ASSERT_TRUE(copy(*a_, "Y2"));
  ASSERT_NO_FATAL_FAILURE(start_again(*a_));
  settles_on("Y2", "Y2");
}

}  // namespace
