#include "base/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

namespace danvelo::base {
namespace {

TEST(NamedThreads, MainNamedAndUnnamed) {
  EXPECT_EQ(current_thread_name(), "main");
  std::string seen;
  std::thread([&] { seen = current_thread_name(); }).join();
  EXPECT_EQ(seen, "unnamed");
}

TEST(NamedThreads, FullNameKeptOsNameCut) {
  std::string ours, os;
  spawn_named("danvelo-pair-in-0123abcd", [&] {
    ours = current_thread_name();
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    os = buf;
  }).join();
  EXPECT_EQ(ours, "danvelo-pair-in-0123abcd");
  EXPECT_EQ(os, "danvelo-pair-in");
  // A cut never splits a character.
  spawn_named("danvelo-设备设备", [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    os = buf;
  }).join();
  EXPECT_EQ(os, "danvelo-设备");
}

}  // namespace
}  // namespace danvelo::base
