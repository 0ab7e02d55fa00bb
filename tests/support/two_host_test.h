#pragma once
// A gtest fixture with two hosts: A in the first test namespace, B in the second, their data in a
// folder of this run's own, removed once the test passes. Both hosts are ended with SIGTERM and
// must exit with status 0, their runtimes drained. A failing test prints the end of both hosts' logs.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "support/netns_host.h"

namespace danvelo::testing {

struct TwoHostLayout {
  const char* name;             // folder name: "danvelo-e2e-<name>-<random>"
  int display_a = 470;          // first display numbers tried for each host's Xvfb
  int display_b = 490;
  bool xvfb = true;
  size_t tail_a = 3000, tail_b = 3000;  // log bytes printed on failure
};

// Ends both hosts with SIGTERM, each required to exit with status 0 once its runtime ran out of
// work, prints the end of their logs when the test has failed, and drops them.
inline void end_both_hosts(std::unique_ptr<NetnsHost>& a, std::unique_ptr<NetnsHost>& b, size_t tail_a = 3000,
                           size_t tail_b = 3000) {
  for (auto* host : {&a, &b})
    if (*host) {
      EXPECT_EQ((*host)->end_with(SIGTERM), "exit 0") << (*host)->netns();
      EXPECT_EQ((*host)->exit_drain_failure(), "") << (*host)->netns();
    }
  if (::testing::Test::HasFailure()) {
    if (a) std::cerr << a->log_tail(tail_a) << "\n";
    if (b) std::cerr << b->log_tail(tail_b) << "\n";
  }
  a.reset();
  b.reset();
}

class TwoHostTest : public ::testing::Test {
 protected:
  explicit TwoHostTest(TwoHostLayout layout) : layout_(layout) {}

  void SetUp() override {
    auto hosts = netns_words("DANVELO_NETNS_HOSTS");
    ASSERT_GE(hosts.size(), 2u) << "run me inside scripts/netns --hosts 2";
    root_ = unique_run_folder("danvelo-e2e-" + std::string(layout_.name) + "-");
    std::filesystem::remove_all(root_);
    std::string why;
    a_ = NetnsHost::start({.netns = hosts[0], .data_dir = root_ / "a", .xvfb = layout_.xvfb, .display_first = layout_.display_a}, &why);
    ASSERT_TRUE(a_) << why;
    b_ = NetnsHost::start({.netns = hosts[1], .data_dir = root_ / "b", .xvfb = layout_.xvfb, .display_first = layout_.display_b}, &why);
    ASSERT_TRUE(b_) << why;
  }

  void TearDown() override {
    // Every host ends cleanly with its sessions still live: status 0, no crash.
    end_both_hosts(a_, b_, layout_.tail_a, layout_.tail_b);
    if (!HasFailure()) std::filesystem::remove_all(root_);
  }

  TwoHostLayout layout_;
  std::filesystem::path root_;
  std::unique_ptr<NetnsHost> a_, b_;
};

}  // namespace danvelo::testing
