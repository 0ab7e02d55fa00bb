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
#include "pairing/trusted_store.h"
#include "transfer/transfer_cache.h"
#include "app/window_state.h"
#include "platform/folders.h"
#include "platform/sim/sim_platform.h"
#include "support/own_mounts.h"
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

// Temporary files that writes interrupted by a kill left beside the state files are removed at
// start; files of other names are not the program's and stay.
TEST_F(DataFolder, StartRemovesTheLeftoversOfInterruptedWrites) {
  { auto first = start(); }
  auto cache = transfer::load_transfer_cache(dir_);
  ASSERT_TRUE(cache) << cache.error();
  const std::vector<fs::path> leftovers = {
      dir_ / "identity.json.tmp-0123abcd",       dir_ / "clipboard_sync.json.tmp-89abcdef",
      dir_ / "disallow_flash.json.tmp-00000000", dir_ / "trusted_devices.json.tmp-deadbeef",
      dir_ / "window_state.json.tmp-01234567",   dir_ / "transfers" / "manifest.json.tmp-fedcba98",
      dir_ / "transfers" / "partial_downloads.json.tmp-0badf00d"};
  const std::vector<fs::path> others = {dir_ / "identity.json.tmp-0123abc",   dir_ / "identity.json.tmp-0123ABCD",
                                        dir_ / "identity.json.tmp-0123abcd~", dir_ / "notes.txt.tmp-0123abcd",
                                        dir_ / "identity.key.tmp-0123abcd",   dir_ / "transfers" / "cache.tmp-0123abcd"};
  for (const auto& p : leftovers) std::ofstream(p) << "{\"half";
  for (const auto& p : others) std::ofstream(p) << "someone's";
  fs::create_directories(dir_ / "disallow_flash.json.tmp-11111111");
  clipboard::reset_clipboard_state_for_test();
  pairing::reset_flash_setting_for_test();

  auto store = start();
  ASSERT_TRUE(pairing::load_trusted_store(dir_));
  WindowStateStore window(dir_);
  ASSERT_TRUE(transfer::load_transfer_cache(dir_));
  for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : others) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_directory(dir_ / "disallow_flash.json.tmp-11111111"));
}

// A data folder that became read-only: the program starts with what it can read, and what needs
// writing fails with the system's reason when it is used.
TEST_F(DataFolder, ReadOnlyFolderStartsWithWhatItCanRead) {
  std::string device_id;
  {
    auto first = start();
    device_id = identity::device_identity_summary(first)->device_id;
    ASSERT_TRUE(clipboard::set_clipboard_sync_body(true));
    ASSERT_TRUE(pairing::set_disallow_flash_flag(false));
    ASSERT_TRUE(transfer::load_transfer_cache(dir_));
    ASSERT_TRUE(pairing::load_trusted_store(dir_));
  }
  clipboard::reset_clipboard_state_for_test();
  pairing::reset_flash_setting_for_test();
  // As an older version left it, with the folder open to others: tightening it is not possible.
  fs::permissions(dir_, fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add);
  const int rc = testing::run_with_own_mounts([&] {
    testing::make_read_only(dir_);
    auto store = start();
    EXPECT_EQ(identity::device_identity_summary(store)->device_id, device_id);
    EXPECT_TRUE(clipboard::clipboard_sync_enabled());
    EXPECT_FALSE(pairing::disallow_flash());
    auto cache = transfer::load_transfer_cache(dir_);
    ASSERT_TRUE(cache) << cache.error();
    ASSERT_TRUE(pairing::load_trusted_store(dir_));

    auto renamed = identity::rename_identity(store, "Desk 2");
    ASSERT_FALSE(renamed);
    EXPECT_EQ(identity::format_identity_error(renamed.error()), "device identity I/O failed: Read-only file system (os error 30)");
    auto flash = pairing::set_disallow_flash_flag(true);
    ASSERT_FALSE(flash);
    EXPECT_EQ(flash.error(),
              "ERR_SETTING_UNTIL_RESTART: could not write disallow_flash.json: Read-only file system (os error 30); the setting holds "
              "until the program restarts");
    EXPECT_TRUE(pairing::disallow_flash());
  });
  if (rc == testing::kNoOwnMounts) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace danvelo::app
