#include "app/process_entry.h"

#include <gtest/gtest.h>

#include "diagnostics/log.h"
#include "platform/files.h"
#include "platform/sim/sim_platform.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"

namespace danvelo::app {
namespace {

class ProcessEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = platform::sim::install_sim_platform();
    sim_.env->set("CHRONIK_DIR", dir_.path().string());
    diagnostics::reset_logging_for_test();
    reset_process_start_for_test();
    set_desktop_language_flag(0);
  }
  void TearDown() override {
    diagnostics::reset_logging_for_test();
    platform::reset();
  }
  testing::TempDir dir_;
  platform::sim::SimPlatform sim_;
};

TEST(LanguageTag, Table) {
  struct Case {
    const char* tag;
    uint8_t lang;
  };
  const Case cases[] = {{"zh_CN.UTF-8", 0}, {"zh", 0}, {"  ZH-tw \t", 0}, {"\u3000zh\u3000", 0}, {"z", 1},
                        {"en_US", 1},       {"C", 1},  {"chinese", 1},      {"", 1}};
  for (const auto& c : cases) EXPECT_EQ(language_from_tag(c.tag), c.lang) << c.tag;
}

TEST_F(ProcessEntry, DetectLocale) {
  struct Case {
    std::optional<std::string> lang, lc_all;
    uint8_t expected;
  };
  const Case cases[] = {
      {"", "zh_CN.UTF-8", 1},          // an empty LANG still decides
      {std::nullopt, std::nullopt, 0},  // neither: Chinese
      {"\xFFzh", "en_US", 1},           // LANG not valid UTF-8: LC_ALL decides
      {std::nullopt, "zh_TW", 0},
      {"zh_CN.UTF-8", "en_US", 0},
  };
  for (const auto& c : cases) {
    sim_.env->clear();
    if (c.lang) sim_.env->set("LANG", *c.lang);
    if (c.lc_all) sim_.env->set("LC_ALL", *c.lc_all);
    set_desktop_language_flag(7);
    detect_locale();
    EXPECT_EQ(desktop_language(), c.expected);
  }
}

TEST_F(ProcessEntry, ElevatedProcessWritesStartLineAndContinues) {
  EXPECT_EQ(desktop_language(), 0);
  EXPECT_FALSE(process_start_is_set());
  EXPECT_TRUE(enter_process());
  EXPECT_TRUE(process_start_is_set());
  EXPECT_EQ(sim_.process->stdout_text_, "[PERF] [1/3] 主进程已打开 (Main Process Started) | PID: 4242\n");
  EXPECT_TRUE(sim_.process->relaunches_.empty());
}

// The start line is written in the run's language.
TEST_F(ProcessEntry, StartLineInTheRunsLanguage) {
  sim_.env->set("LANG", "en_US.UTF-8");
  EXPECT_TRUE(enter_process());
  EXPECT_EQ(sim_.process->stdout_text_, "[PERF] [1/3] Main Process Started | PID: 4242\n");
}

TEST_F(ProcessEntry, RelaunchKeepsEveryArgumentWhole) {
  sim_.process->elevated_ = false;
  sim_.process->args_ = {"a", "b c", "say \"hi\"", "tail\\"};
  EXPECT_FALSE(enter_process());  // the elevated copy carries on
  ASSERT_EQ(sim_.process->relaunches_.size(), 1u);
  EXPECT_EQ(sim_.process->relaunches_[0], R"(a "b c" "say \"hi\"" tail\)");

  sim_.process->accept_relaunch_ = false;
  sim_.process->args_.clear();
  EXPECT_TRUE(enter_process());  // declined: runs unelevated
  EXPECT_EQ(sim_.process->relaunches_.back(), "");
  auto log = platform::read_file(dir_.path() / "app" / "app.log");
  ASSERT_TRUE(log);
  size_t first = log->find("[PERF] [1/3]");
  EXPECT_NE(log->find("[PERF] [1/3]", first + 1), std::string::npos);
}

TEST_F(ProcessEntry, NoExecutablePathMeansNoRelaunch) {
  sim_.process->elevated_ = false;
  sim_.process->exe_.reset();
  EXPECT_FALSE(relaunch_elevated());
  EXPECT_TRUE(sim_.process->relaunches_.empty());
}

TEST_F(ProcessEntry, StartFailureTextFollowsLanguage) {
  set_desktop_language_flag(1);
  EXPECT_EQ(start_failure_text("boom"), "Failed to initialize Danvelo runtime: boom");
  set_desktop_language_flag(0);
  EXPECT_EQ(start_failure_text("boom"), "Danvelo 运行时启动失败: boom");
}

TEST_F(ProcessEntry, ElapsedIsZeroUntilSet) {
  EXPECT_EQ(elapsed_since_process_start().count(), 0);
  mark_process_start();
  EXPECT_GE(elapsed_since_process_start().count(), 0);
}

TEST(ExitApp, RequestsExitWithZero) {
  testing::RecordingApp app;
  exit_app(app);
  EXPECT_EQ(app.exit_code, 0);
}

}  // namespace
}  // namespace danvelo::app
