// Opening a web link (scheme check, refused characters, the launcher's failure) and the
// permission-settings row.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "app/runtime_status.h"
#include "commands/command_catalogue.h"
#include "commands/dispatcher.h"
#include "platform/web_links.h"
#include "runtime/language.h"
#include "support/recording_app.h"

namespace danvelo::commands {
namespace {

class UrlPermissionRows : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::install_web_link_opener([this](const std::string& url) -> base::Status {
      opened_.push_back(url);
      if (open_error_) return base::fail(*open_error_);
      return {};
    });
  }
  void TearDown() override {
    platform::install_web_link_opener({});
    runtime::set_desktop_language_flag(0);
  }
  Answer call(std::string name, const base::json::Value& args) {
    std::vector<Answer> answers;
    dispatcher_.invoke(Call{std::move(name), args, nullptr}, [&](Answer a) { answers.push_back(std::move(a)); });
    EXPECT_EQ(answers.size(), 1u);
    return answers.empty() ? Answer::failure("no answer") : answers.front();
  }
  Answer open(const std::string& url) { return call("open_external_url", base::json::Value{{"url", url}}); }

  std::vector<std::string> opened_;
  std::optional<std::string> open_error_;
  testing::RecordingApp app_;
  ServiceRegistry services_;
  Catalogue catalogue_ = build_command_catalogue();
  asio::io_context io_;
  Dispatcher dispatcher_{catalogue_, app_, services_, io_.get_executor()};
};

TEST_F(UrlPermissionRows, OnlyWebLinksReachTheLauncherWhole) {
  runtime::set_desktop_language_flag(0);
  EXPECT_EQ(open("HTTPS://example.com").error_text(), "仅支持打开 HTTP/HTTPS 链接") << "the scheme is case-sensitive";
  runtime::set_desktop_language_flag(1);
  const char* refused[] = {"file:///etc/passwd", "http:/x", "https:", "javascript:alert(1)", "https://a.example/x y",
                           "https://a.example/\n--new-window", "https://a.example/\t", "https://a\x7f", "https://a\u00a0b",
                           "https://a\u0085b", "https://a\u2028b"};
  for (const char* url : refused) EXPECT_EQ(open(url).error_text(), "Only HTTP/HTTPS URLs are supported") << url;
  EXPECT_TRUE(opened_.empty());

  const std::string accepted[] = {"http://", "https://example.com/a?b=c&d=%20e#f", "https://例子.测试/路径"};
  for (const auto& url : accepted) {
    const Answer answer = open(url);
    EXPECT_TRUE(answer.ok) << url << ": " << answer.error_text();
    EXPECT_TRUE(answer.value.is_null());
  }
  EXPECT_EQ(opened_, std::vector<std::string>(std::begin(accepted), std::end(accepted)));

  open_error_ = "No application is registered as handling this file";
  EXPECT_EQ(open("https://example.com").error_text(), "Failed to open default system browser: No application is registered as handling this file");
  runtime::set_desktop_language_flag(0);
  EXPECT_EQ(open("https://example.com").error_text(), "无法打开系统浏览器: No application is registered as handling this file");
}

TEST_F(UrlPermissionRows, PermissionSettingsDoNotApplyHere) {
  services_.manage(app::init_permission_state(&app_));
  for (const char* kind : {"input_monitoring", "accessibility"})
    EXPECT_EQ(call("open_macos_permission_settings", base::json::Value{{"kind", kind}}).error_text(), "ERR_PERMISSION_NOT_APPLICABLE");
  EXPECT_EQ(call("open_macos_permission_settings", base::json::Value{{"kind", "camera"}}).error_text(),
            "invalid args `kind` for command `open_macos_permission_settings`: unknown variant `camera`, expected `input_monitoring` or "
            "`accessibility`");
}

}  // namespace
}  // namespace danvelo::commands
