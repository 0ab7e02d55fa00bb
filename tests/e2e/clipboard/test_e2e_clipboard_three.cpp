// Three computers in a row: A in dvh1 connected to B in dvh2 and to C in dvh3, B and C not
// connected to each other; each the program's real services on its own Xvfb with clipboard sync
// on, xclip as the user's other programs. A copy made on either end reaches the other end through
// A, and stays.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <iostream>

#include "e2e/clipboard/clipboard_hosts.h"
#include "support/netns_host.h"

using namespace danvelo;
using namespace danvelo::testing;
using namespace std::chrono_literals;

namespace {

class ClipboardInARow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto names = netns_words("DANVELO_NETNS_HOSTS");
    ASSERT_GE(names.size(), 3u) << "run me inside scripts/netns --hosts 3";
    root_ = unique_run_folder("danvelo-e2e-clipboard-three-");
    std::filesystem::remove_all(root_);
    const int displays[] = {750, 770, 790};
    for (size_t i = 0; i < 3; ++i) {
      std::string why;
      hosts_[i] = NetnsHost::start({.netns = names[i], .data_dir = root_ / std::string(1, char('a' + i)), .display_first = displays[i]}, &why);
      ASSERT_TRUE(hosts_[i]) << why;
    }
  }
  void TearDown() override {
    for (auto& h : hosts_)
      if (h) {
        EXPECT_EQ(h->end_with(SIGTERM), "exit 0") << h->netns();
        EXPECT_EQ(h->exit_drain_failure(), "") << h->netns();
      }
    if (HasFailure())
      for (auto& h : hosts_)
        if (h) std::cerr << h->log_tail(5000) << "\n";
    for (auto& h : hosts_) h.reset();
    if (!HasFailure()) std::filesystem::remove_all(root_);
  }

  NetnsHost& a() { return *hosts_[0]; }
  NetnsHost& b() { return *hosts_[1]; }
  NetnsHost& c() { return *hosts_[2]; }

  // A pairs with B and with C and dials both.
  void connect() {
    for (auto& h : hosts_) set_sync(*h, true);
    for (NetnsHost* end : {&b(), &c()}) {
      auto paired = pair_hosts(a(), *end);
      ASSERT_TRUE(paired) << paired.error();
      const size_t before = sessions_in(a(), "authenticated").size();
      ASSERT_TRUE(a().invoke("connect_transport", Json{{"discoveryId", paired->b_discovery}}));
      ASSERT_TRUE(eventually([&] { return sessions_in(a(), "authenticated").size() == before + 1 && sessions_in(*end, "authenticated").size() == 1; },
                             10s, 100ms))
          << "A's session to " << end->netns() << " did not authenticate";
    }
  }
  std::string holdings() { return "A holds \"" + clipboard(a()) + "\", B \"" + clipboard(b()) + "\", C \"" + clipboard(c()) + "\""; }
  // Every host holds `word` within 10 s, and still so after several ticks of every watcher.
  void all_hold(const std::string& word) {
    auto all = [&] { return clipboard(a()) == word && clipboard(b()) == word && clipboard(c()) == word; };
    ASSERT_TRUE(eventually(all, 10s, 100ms)) << holdings();
    const auto settled_at = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - settled_at < 2s) ASSERT_TRUE(all()) << holdings();
  }

  std::filesystem::path root_;
  std::unique_ptr<NetnsHost> hosts_[3];
};

TEST_F(ClipboardInARow, ACopyOnEitherEndReachesTheOtherThroughTheMiddle) {
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(copy(c(), "fromC"));
  all_hold("fromC");
  ASSERT_TRUE(copy(b(), "fromB"));
  all_hold("fromB");
  ASSERT_TRUE(copy(a(), "fromA"));
  all_hold("fromA");
}

}  // namespace
