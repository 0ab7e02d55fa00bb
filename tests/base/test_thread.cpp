#include "base/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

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

std::string g_failed_thread;
std::string g_failure;

TEST(NamedThreads, AnEscapingExceptionEndsOnlyThatThread) {
  set_thread_failure_handler([](std::string_view thread_name, std::string_view what) {
    g_failed_thread = thread_name;
    g_failure = what;
  });
  bool after_throw = false;
  spawn_named("danvelo-failing", [&] {
    throw std::runtime_error("boom");
    after_throw = true;
  }).join();
  EXPECT_FALSE(after_throw);
  EXPECT_EQ(g_failed_thread, "danvelo-failing");
  EXPECT_EQ(g_failure, "boom");
  spawn_named("danvelo-odd", [] { throw 42; }).join();
  EXPECT_EQ(g_failed_thread, "danvelo-odd");
  EXPECT_EQ(g_failure, "unknown exception");
  set_thread_failure_handler(nullptr);
  testing::internal::CaptureStderr();
  spawn_named("danvelo-plain", [] { throw std::logic_error("to stderr"); }).join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "thread danvelo-plain ended by an exception: to stderr\n");
}

int own_nice() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }

// Only the calling thread goes to the background share: lowering the whole process would slow
// the pointer's threads with it.
TEST(NamedThreads, LoweringTakesOnlyTheCallingThread) {
  const int before = own_nice();
  if (before > kBackgroundThreadNice) GTEST_SKIP() << "started at nice " << before;
  int lowered = 0, again = 0, sibling = 0;
  std::thread([&] {
    lower_current_thread_priority();
    lowered = own_nice();
    lower_current_thread_priority();
    again = own_nice();
  }).join();
  std::thread([&] { sibling = own_nice(); }).join();
  EXPECT_EQ(lowered, kBackgroundThreadNice);
  EXPECT_EQ(again, kBackgroundThreadNice);
  EXPECT_EQ(sibling, before);
  EXPECT_EQ(own_nice(), before);
}

}  // namespace
}  // namespace danvelo::base
