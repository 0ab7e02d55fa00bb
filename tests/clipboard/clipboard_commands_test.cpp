// The two switch commands through the dispatcher.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "clipboard/clipboard_sync.h"
#include "commands/command_catalogue.h"
#include "commands/dispatcher.h"
#include "platform/files.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"

namespace danvelo::commands {
namespace {
namespace json = base::json;

class ClipboardCommands : public ::testing::Test {
 protected:
  void SetUp() override { clipboard::reset_clipboard_state_for_test(); }
  void TearDown() override { clipboard::reset_clipboard_state_for_test(); }
  Answer call(std::string name, std::string_view args) {
    std::vector<Answer> answers;
    dispatcher_.invoke(Call{std::move(name), json::parse_strict(args).value(), nullptr}, [&](Answer a) { answers.push_back(std::move(a)); });
    EXPECT_EQ(answers.size(), 1u);
    return answers.empty() ? Answer::failure("no answer") : answers.front();
  }

  danvelo::testing::TempDir dir_;
  Catalogue catalogue_ = build_command_catalogue();
  danvelo::testing::RecordingApp app_;
  ServiceRegistry services_;
  asio::io_context io_;
  Dispatcher dispatcher_{catalogue_, app_, services_, io_.get_executor()};
};

TEST_F(ClipboardCommands, GetAndSet) {
  for (const char* name : {"get_clipboard_sync", "set_clipboard_sync"}) {
    const CommandRow* row = catalogue_.find(name);
    ASSERT_NE(row, nullptr) << name;
    EXPECT_FALSE(row->async) << name;
  }
  clipboard::restore_clipboard_sync(dir_.path());
  EXPECT_EQ(call("get_clipboard_sync", "{}").value, false);
  EXPECT_TRUE(call("set_clipboard_sync", R"({"enabled":true,"extra":1})").value.is_null());
  EXPECT_EQ(call("get_clipboard_sync", "{}").value, true);
  EXPECT_EQ(platform::read_file(dir_.path() / clipboard::kClipboardSyncFile).value_or(""), "true");
  auto wrong = call("set_clipboard_sync", R"({"enabled":"true"})");
  EXPECT_FALSE(wrong.ok);
  EXPECT_NE(wrong.error_text().find("invalid args `enabled` for command `set_clipboard_sync`"), std::string::npos) << wrong.error_text();
  EXPECT_TRUE(call("set_clipboard_sync", R"({"enabled":false})").value.is_null());
  EXPECT_EQ(call("get_clipboard_sync", "{}").value, false);
  EXPECT_EQ(platform::read_file(dir_.path() / clipboard::kClipboardSyncFile).value_or(""), "false");
}

}  // namespace
}  // namespace danvelo::commands
