// Two computers, A in dvh1 and B in dvh2, each the program's real services on its own Xvfb with
// clipboard sync on, and xclip as the user's other programs: what A's user copies reaches B; the
// link then fails for 15 s (nftables on the bridge), long enough for the session to be replaced,
// and A's user copies again meanwhile. Once a new session is live both clipboards hold that newest
// copy, and neither side brings the older one back.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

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

  // A shell command on `host`'s display, in its namespace: its standard output, or none when it
  // failed or did not end within 10 s.
  static std::optional<std::string> on_display(const NetnsHost& host, const std::string& command) {
    auto out = host.data_dir() / "xclip.out";
    NetnsProcess p(host.netns(), {"sh", "-c", command}, {"DISPLAY=" + host.display()}, out, host.data_dir() / "xclip.err");
    if (!p.wait_exit(10s) || !WIFEXITED(p.exit_status()) || WEXITSTATUS(p.exit_status()) != 0) return std::nullopt;
    std::ifstream in(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The user copies `word` in another program on `host`.
  static bool copy(const NetnsHost& host, const std::string& word) {
    return on_display(host, "printf %s " + word + " | xclip -selection clipboard -i").has_value();
  }
  static std::string clipboard(const NetnsHost& host) {
    return on_display(host, "xclip -selection clipboard -o").value_or("(nothing)");
  }
  std::string holdings() { return "A holds \"" + clipboard(*a_) + "\", B holds \"" + clipboard(*b_) + "\""; }
  std::string statuses() {
    return base::json::dump_compact(a_->transport_status()) + "\n" + base::json::dump_compact(b_->transport_status());
  }

  // Frames between the hosts are dropped on the bridge, in this namespace, until heal().
  bool cut() {
    cut_ = std::system("nft add table bridge dvcut && "
                       "nft add chain bridge dvcut forward '{ type filter hook forward priority 0; policy drop; }'") == 0;
    return cut_;
  }
  void heal() {
    if (cut_) cut_ = std::system("nft delete table bridge dvcut") != 0;
  }

  bool cut_ = false;
};

TEST_F(ClipboardOutage, TheCopyMadeDuringAnOutageIsWhatBothEndWith) {
  NetnsHost& a = *a_;
  NetnsHost& b = *b_;
  auto paired = pair_hosts(a, b);
  ASSERT_TRUE(paired) << paired.error();
  for (NetnsHost* h : {&a, &b}) {
    auto on = h->invoke("set_clipboard_sync", Json{{"enabled", true}});
    ASSERT_TRUE(on) << h->netns() << ": " << on.error();
  }
  auto connected = connect_paired(a, b, *paired);
  ASSERT_TRUE(connected) << connected.error();

  // 1. A's copy reaches B.
  ASSERT_TRUE(copy(a, "before"));
  ASSERT_TRUE(eventually([&] { return clipboard(b) == "before"; }, 10s, 100ms)) << holdings();

  // 2. The link fails; A's user copies while it is down; both sides end the session.
  ASSERT_TRUE(cut()) << "nft could not cut the bridge";
  const auto cut_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(copy(a, "during"));
  ASSERT_TRUE(eventually([&] { return sessions_in(a, "authenticated").empty() && sessions_in(b, "authenticated").empty(); }, 20s, 200ms))
      << "the session outlived the outage\n" << statuses();
  std::this_thread::sleep_until(cut_at + 15s);
  heal();

  // 3. The link is back: a new session on both sides, and both clipboards end with "during".
  ASSERT_TRUE(eventually([&] { return sessions_in(a, "authenticated").size() == 1 && sessions_in(b, "authenticated").size() == 1; }, 30s,
                         200ms))
      << "no new session after the outage\n" << statuses();
  ASSERT_TRUE(eventually([&] { return clipboard(a) == "during" && clipboard(b) == "during"; }, 10s, 100ms)) << holdings();
  // Several ticks of both watchers later, still so.
  const auto settled_at = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - settled_at < 2s) {
    ASSERT_EQ(clipboard(a), "during") << holdings();
    ASSERT_EQ(clipboard(b), "during") << holdings();
  }
}

}  // namespace
