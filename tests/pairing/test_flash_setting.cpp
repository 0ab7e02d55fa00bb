#include "pairing/flash_setting.h"

#include <gtest/gtest.h>

#include <fstream>

#include "diagnostics/log.h"
#include "platform/files.h"
#include "platform/sim/sim_platform.h"
#include "support/temp_dir.h"

namespace danvelo::pairing {
namespace {
namespace fs = std::filesystem;

class FlashSetting : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = platform::sim::install_sim_platform();
    sim_.env->set("CHRONIK_DIR", (dir_.path() / "logs").string());
    diagnostics::reset_logging_for_test();
    reset_flash_setting_for_test();
  }
  void TearDown() override {
    diagnostics::reset_logging_for_test();
    reset_flash_setting_for_test();
    platform::reset();
  }
  fs::path file() const { return dir_.path() / kDisallowFlashFile; }
  std::string log() const { return platform::read_file(dir_.path() / "logs" / "app" / "app.log").value_or(""); }
  void store(const std::string& content) { std::ofstream(file(), std::ios::binary) << content; }

  testing::TempDir dir_;
  platform::sim::SimPlatform sim_;
};

TEST_F(FlashSetting, WithoutFileFlashIsForbidden) {
  restore_disallow_flash(dir_.path());
  EXPECT_TRUE(disallow_flash());
  set_disallow_flash_flag(false);
  EXPECT_EQ(platform::read_file(file()).value(), "false");
}

TEST_F(FlashSetting, RestoresBooleanWithWhiteSpace) {
  store(" false\n");
  restore_disallow_flash(dir_.path());
  EXPECT_FALSE(disallow_flash());
  EXPECT_NE(log().find("[flash_config] (thread=main) restored disallow_flash state from disk: false"), std::string::npos);
}

TEST_F(FlashSetting, NonBooleanFilesAreIgnoredSilently) {
  for (const char* content : {"1", "True", "\"true\"", "", "false false"}) {
    reset_flash_setting_for_test();
    store(content);
    restore_disallow_flash(dir_.path());
    EXPECT_TRUE(disallow_flash()) << content;
  }
  EXPECT_EQ(log().find("restored"), std::string::npos);
}

TEST_F(FlashSetting, SetWritesAndLogsEveryTime) {
  restore_disallow_flash(dir_.path());
  set_disallow_flash_flag(true);
  set_disallow_flash_flag(true);
  EXPECT_EQ(platform::read_file(file()).value(), "true");
  std::string text = log();
  EXPECT_NE(text.find("disallow_flash set to: true"), text.rfind("disallow_flash set to: true"));
}

TEST_F(FlashSetting, FirstRestoreWinsAndChangesBeforeRestoreStayInMemory) {
  set_disallow_flash_flag(false);
  EXPECT_FALSE(fs::exists(file()));
  restore_disallow_flash(dir_.path());
  testing::TempDir other;
  restore_disallow_flash(other.path());
  set_disallow_flash_flag(true);
  EXPECT_TRUE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(other.path() / kDisallowFlashFile));
}

}  // namespace
}  // namespace danvelo::pairing
