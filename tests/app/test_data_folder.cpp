// The application data folder and the files start-up and the settings write into it are the
// user's alone: on a fresh start, over a folder an older version left open, and when a file that
// was readable by others is rewritten.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "clipboard/clipboard_sync.h"
#include "diagnostics/log.h"
#include "identity/identity_store.h"
#include "pairing/flash_setting.h"
#include "platform/folders.h"
#include "platform/sim/sim_platform.h"
#include "support/temp_dir.h"

namespace danvelo::app {
namespace {
namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class DataFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The modes a default umask gives, whatever the test runner's umask is.
    saved_umask_ = ::umask(022);
    sim_ = platform::sim::install_sim_platform();
    sim_.env->set("CHRONIK_DIR", logs_.path().string());
    sim_.env->set("COMPUTERNAME", "Desk");
    diagnostics::reset_logging_for_test();
    clipboard::reset_clipboard_state_for_test();
    pairing::reset_flash_setting_for_test();
  }
  void TearDown() override {
    clipboard::reset_clipboard_state_for_test();
    pairing::reset_flash_setting_for_test();
    diagnostics::reset_logging_for_test();
    platform::reset();
    ::umask(saved_umask_);
  }

  // The start-up steps that read or write the data folder, in their order.
  identity::IdentityStore start() {
    clipboard::restore_clipboard_sync(dir_);
    pairing::restore_disallow_flash(dir_);
    auto store = identity::load_or_create_identity(dir_);
    EXPECT_TRUE(store) << (store ? "" : identity::format_identity_error(store.error()));
    return std::move(*store);
  }

  // Each file is rewritten the way the user's changes rewrite it.
  static void rewrite_all(const identity::IdentityStore& store, std::string_view name) {
    clipboard::set_clipboard_sync_body(!clipboard::clipboard_sync_enabled());
    pairing::set_disallow_flash_flag(!pairing::disallow_flash());
    ASSERT_TRUE(identity::rename_identity(store, name));
  }

  void expect_private(const char* when) const {
    EXPECT_EQ(mode_of(dir_), 0700u) << when;
    for (const char* name : {"identity.json", "clipboard_sync.json", "disallow_flash.json"}) {
      ASSERT_TRUE(fs::exists(dir_ / name)) << when << ": " << name;
      EXPECT_EQ(mode_of(dir_ / name), 0600u) << when << ": " << name;
    }
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.is_regular_file() && !entry.is_symlink()) {
        EXPECT_EQ(mode_of(entry.path()) & 077, 0u) << when << ": " << entry.path().filename();
      }
    }
  }

  mode_t saved_umask_ = 0;
  testing::TempDir roaming_, logs_;
  fs::path dir_ = roaming_.path() / "share" / platform::kAppIdentifier;
  platform::sim::SimPlatform sim_;
};

TEST_F(DataFolder, FreshStartAndEveryRewriteArePrivate) {
  auto store = start();
  EXPECT_EQ(mode_of(dir_.parent_path()), 0700u);  // a folder made on the way is private too
  rewrite_all(store, "Desk 2");
  expect_private("after the first writes");
}

TEST_F(DataFolder, OlderVersionsOpenFolderIsTightenedAtStartAndOnRewrite) {
  // What an older version left: a 0755 folder with 0644 files, values the user had set.
  { auto first = start(); }
  std::ofstream(dir_ / clipboard::kClipboardSyncFile) << "true";
  std::ofstream(dir_ / pairing::kDisallowFlashFile) << "false";
  std::ofstream(dir_ / "window_state.json") << R"({"schema_version":1,"width":900,"height":600})";
  auto open_up = [this] {
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
    for (const auto& entry : fs::directory_iterator(dir_))
      if (entry.is_regular_file()) fs::permissions(entry.path(), fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
  };
  open_up();
  // A link to a file elsewhere leaves that file as it is.
  const fs::path elsewhere = roaming_.path() / "elsewhere.txt";
  std::ofstream(elsewhere) << "not the program's";
  fs::permissions(elsewhere, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  fs::create_symlink(elsewhere, dir_ / "linked.txt");
  clipboard::reset_clipboard_state_for_test();
  pairing::reset_flash_setting_for_test();

  auto store = start();
  expect_private("at start");
  EXPECT_TRUE(clipboard::clipboard_sync_enabled());  // nothing the user set is lost
  EXPECT_FALSE(pairing::disallow_flash());
  EXPECT_EQ(mode_of(elsewhere), 0644u);

  open_up();
  rewrite_all(store, "Desk 2");
  for (const char* name : {"identity.json", "clipboard_sync.json", "disallow_flash.json"})
    EXPECT_EQ(mode_of(dir_ / name), 0600u) << "rewritten: " << name;
}

}  // namespace
}  // namespace danvelo::app
