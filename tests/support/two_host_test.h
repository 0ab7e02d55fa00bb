#pragma once
// A gtest fixture with two hosts: A in the first test namespace, B in the second, their data in a
// folder of this run's own, removed once the test passes. Both hosts are ended with SIGTERM and
// must exit with status 0. A failing test prints the end of both hosts' logs.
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
    for (auto* host : {&a_, &b_})
      if (*host) {
        EXPECT_EQ((*host)->end_with(SIGTERM), "exit 0") << (*host)->netns();
      }
    if (HasFailure()) {
      if (a_) std::cerr << a_->log_tail(layout_.tail_a) << "\n";
      if (b_) std::cerr << b_->log_tail(layout_.tail_b) << "\n";
    }
    a_.reset();
    b_.reset();
    if (!HasFailure()) std::filesystem::remove_all(root_);
  }

  TwoHostLayout layout_;
  std::filesystem::path root_;
  std::unique_ptr<NetnsHost> a_, b_;
};

}  // namespace danvelo::testing
