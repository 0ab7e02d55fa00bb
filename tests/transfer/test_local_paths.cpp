#include "transfer/local_paths.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <fstream>

#include "app/process_entry.h"
#include "commands/command_catalogue.h"
#include "commands/dispatcher.h"
#include "diagnostics/log.h"
#include "platform/sim/sim_file_dialogs.h"
#include "platform/sim/sim_platform.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"
#include "transfer/file_names.h"

namespace danvelo::transfer {
namespace {
namespace fs = std::filesystem;
namespace json = base::json;
using platform::sim::DialogKind;

TEST(SafeFileName, Table) {
  struct Case {
    std::string source;
    std::string safe;
  };
  const Case cases[] = {
      {"/home/u/a:b?.txt.", "a_b_.txt"},
      {"/home/u/ . . ", "unnamed_file"},
      {"/home/u/...", "unnamed_file"},
      {"/home/u/", "unnamed_file"},
      {"", "unnamed_file"},
      {"/x/tab\there\x01.txt", "tab_here_.txt"},
      {"/x/q\"*<>|\\.md", "q______.md"},
      {"/x/\xc2\x85next\xc2\x9f.txt", "_next_.txt"},                          // C1 controls
      {"/x/evil\xe2\x80\xaetxt.exe", "evil_txt.exe"},                          // U+202E
      {"/x/\xe2\x81\xa6iso\xe2\x81\xa9.doc", "_iso_.doc"},                     // U+2066, U+2069
      {"/x/\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad.x", "____.x"},     // U+202A to U+202D
      {"/x/  报告 .pdf  ", "报告 .pdf"},
      {"/x/bad\xff.txt", "unnamed_file"},                                       // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(safe_file_name(c.source), c.safe) << c.source;
  EXPECT_EQ(display_file_name("/home/u/a:b?.txt."), "a:b?.txt.");
  EXPECT_EQ(display_file_name("/home/u/bad\xff"), "unnamed_file");

  // Cut at 200 bytes without splitting a character: 199 ASCII bytes and a 3-byte character.
  std::string cut = safe_file_name("/x/" + std::string(199, 'a') + "\xe4\xb8\xad" + "tail.txt");
  EXPECT_EQ(cut, std::string(199, 'a'));
  std::string long_cjk;
  for (int i = 0; i < 100; ++i) long_cjk += "\xe4\xb8\xad";
  EXPECT_EQ(safe_file_name("/x/" + long_cjk).size(), 198u);
  // Dots and blanks left at the cut are stripped as well.
  EXPECT_EQ(safe_file_name("/x/" + std::string(198, 'b') + " .rest"), std::string(198, 'b'));
}

class LocalPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = platform::sim::install_sim_platform();
    sim_.env->set("CHRONIK_DIR", (dir_.path() / "logs").string());
    dialogs_ = platform::sim::install_sim_file_dialogs();
    diagnostics::reset_logging_for_test();
    app::set_desktop_language_flag(0);
  }
  void TearDown() override {
    platform::install_file_dialogs(nullptr);
    diagnostics::reset_logging_for_test();
    platform::reset();
  }
  commands::Answer call(std::string name, std::string_view args) {
    std::vector<commands::Answer> answers;
    dispatcher_.invoke(commands::Call{std::move(name), json::parse_strict(args).value(), nullptr},
                       [&](commands::Answer a) { answers.push_back(std::move(a)); });
    EXPECT_EQ(answers.size(), 1u);
    return answers.empty() ? commands::Answer::failure("no answer") : answers.front();
  }
  std::string answer_text(std::string name, std::string_view args) {
    auto a = call(std::move(name), args);
    return (a.ok ? "ok " : "err ") + json::dump_compact(a.value);
  }

  testing::TempDir dir_;
  platform::sim::SimPlatform sim_;
  std::shared_ptr<platform::sim::SimFileDialogs> dialogs_;
  commands::Catalogue catalogue_ = commands::build_command_catalogue();
  testing::RecordingApp app_;
  commands::ServiceRegistry services_;
  asio::io_context io_;
  commands::Dispatcher dispatcher_{catalogue_, app_, services_, io_.get_executor()};
};

TEST_F(LocalPaths, RowsAreSynchronous) {
  for (const char* name : {"pick_transfer_files", "pick_download_directory", "show_file_in_folder", "get_default_downloads_dir",
                           "inspect_transfer_paths"}) {
    const auto* row = catalogue_.find(name);
    ASSERT_NE(row, nullptr) << name;
    EXPECT_FALSE(row->async) << name;
  }
}

TEST_F(LocalPaths, DialogsAnswerAndCancel) {
  EXPECT_EQ(answer_text("pick_transfer_files", "{}"), "ok []");
  EXPECT_EQ(answer_text("pick_download_directory", "{}"), "ok null");
  dialogs_->script(DialogKind::OpenFiles, std::vector<std::string>{"/b/two", "/a/one", "/bad\xff"});
  app::set_desktop_language_flag(1);  // switched after start: the next dialog is English already
  dialogs_->script(DialogKind::PickFolder, std::vector<std::string>{"/downloads here"});
  EXPECT_EQ(answer_text("pick_transfer_files", "{}"), "ok [\"/b/two\",\"/a/one\",\"/bad\xef\xbf\xbd\"]");
  EXPECT_EQ(answer_text("pick_download_directory", "{\"ignored\":1}"), "ok \"/downloads here\"");
  dialogs_->script(DialogKind::SaveFile, std::vector<std::string>{"/t/x.pdf"});
  EXPECT_EQ(ask_save_location(false, "x.pdf"), std::optional<std::string>("/t/x.pdf"));
  EXPECT_EQ(ask_save_location(false, "y.pdf"), std::nullopt);

  auto shown = dialogs_->requests();
  ASSERT_EQ(shown.size(), 6u);
  EXPECT_EQ(shown[0].title, "选择要上传并共享的文件");
  EXPECT_EQ(shown[1].title, "选择文件下载保存目录");
  EXPECT_EQ(shown[2].title, "Select files to upload and share");
  EXPECT_EQ(shown[3].title, "Select download folder");
  EXPECT_EQ(shown[4].title, "另存为");
  EXPECT_EQ(shown[4].suggested_name, "x.pdf");
}

TEST_F(LocalPaths, ShowFileInFolder) {
  fs::create_directories(dir_ / "with space");
  std::ofstream(dir_ / "with space" / "a b.txt") << "x";
  EXPECT_EQ(answer_text("show_file_in_folder", R"({"path":"/no/such/file"})"), "err \"FILE_NOT_FOUND\"");
  EXPECT_EQ(answer_text("show_file_in_folder", R"({"path":"/etc\u0000"})"), "err \"FILE_NOT_FOUND\"");
  EXPECT_TRUE(sim_.folders->shown_.empty()) << "nothing started for a missing path";
  json::Value args = {{"path", (dir_ / "with space" / "a b.txt").string()}};
  EXPECT_EQ(answer_text("show_file_in_folder", json::dump_compact(args)), "ok null");
  ASSERT_EQ(sim_.folders->shown_.size(), 1u);
  EXPECT_EQ(sim_.folders->shown_[0], dir_ / "with space" / "a b.txt");
  sim_.folders->open_error_ = "No such file or directory (os error 2)";
  EXPECT_EQ(answer_text("show_file_in_folder", json::dump_compact(args)),
            "err \"ERR_TRANSFER_OPEN_EXPLORER: No such file or directory (os error 2)\"");
  EXPECT_EQ(answer_text("show_file_in_folder", "{}"),
            "err \"invalid args `path` for command `show_file_in_folder`: command show_file_in_folder missing required key path\"");
}

TEST_F(LocalPaths, DefaultDownloadsFolder) {
  fs::path home = dir_ / "home";
  fs::create_directories(home / ".config");
  sim_.env->set("HOME", home.string());
  EXPECT_EQ(answer_text("get_default_downloads_dir", "{}"), "ok " + json::dump_compact(home.string())) << "no Downloads: the home folder";
  fs::create_directories(home / "Downloads");
  EXPECT_EQ(default_downloads_dir(), home / "Downloads");
  // The XDG download folder wins when it exists.
  std::ofstream(home / ".config" / "user-dirs.dirs") << "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Tél\\\"échargements\"\n";
  EXPECT_EQ(default_downloads_dir(), home / "Downloads") << "named folder missing";
  fs::create_directories(home / "Tél\"échargements");
  EXPECT_EQ(default_downloads_dir(), home / "Tél\"échargements");
  fs::create_directories(dir_ / "cfg");
  fs::create_directories(dir_ / "abs dl");
  std::ofstream(dir_ / "cfg" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << (dir_ / "abs dl").string() << "\"\n";
  sim_.env->set("XDG_CONFIG_HOME", (dir_ / "cfg").string());
  EXPECT_EQ(default_downloads_dir(), dir_ / "abs dl");
  EXPECT_NE(default_downloads_dir(), fs::temp_directory_path());
}

TEST_F(LocalPaths, InspectKeepsReadablePathsInOrder) {
  std::ofstream(dir_ / "file.bin") << std::string(1234, 'z');
  ::symlink((dir_ / "file.bin").c_str(), (dir_ / "link").c_str());
  json::Value args = {{"paths", {dir_.path().string(), (dir_ / "missing").string(), (dir_ / "file.bin").string(), (dir_ / "link").string()}}};
  auto a = call("inspect_transfer_paths", json::dump_compact(args));
  ASSERT_TRUE(a.ok);
  json::Value expected = json::Value::array();
  expected.push_back({{"path", dir_.path().string()}, {"size", a.value[0]["size"]}, {"is_file", false}});
  expected.push_back({{"path", (dir_ / "file.bin").string()}, {"size", 1234}, {"is_file", true}});
  expected.push_back({{"path", (dir_ / "link").string()}, {"size", 1234}, {"is_file", true}});  // links are followed
  EXPECT_EQ(json::dump_compact(a.value), json::dump_compact(expected));
  EXPECT_EQ(json::dump_compact(a.value[1]), "{\"path\":\"" + (dir_ / "file.bin").string() + "\",\"size\":1234,\"is_file\":true}");
  EXPECT_EQ(answer_text("inspect_transfer_paths", R"({"paths":["/etc\u0000/passwd"]})"), "ok []");
  EXPECT_FALSE(call("inspect_transfer_paths", R"({"paths":"x"})").ok);
}

}  // namespace
}  // namespace danvelo::transfer
