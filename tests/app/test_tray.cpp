#include "app/tray.h"

#include <gtest/gtest.h>

#include "app/process_entry.h"
#include "app/sim_shell.h"
#include "support/recording_app.h"

namespace danvelo::app {
namespace {

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override { set_desktop_language_flag(0); }
  void TearDown() override { set_desktop_language_flag(0); }
  std::shared_ptr<SimWindow> open_main() {
    WindowOptions o;
    o.label = "main";
    auto w = shell_.create_window(o);
    EXPECT_TRUE(w);
    return shell_.sim_window("main");
  }
  SimShell shell_;
};

TEST_F(TrayTest, CreateTrayInBothLanguages) {
  ASSERT_TRUE(create_tray(shell_));
  auto tray = shell_.sim_tray("main-tray");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->menu, (std::vector<TrayMenuItem>{{"tray-open", "打开主界面"}, {"tray-quit", "退出"}}));
  EXPECT_EQ(tray->tooltip, "Danvelo - 键鼠跨屏协同");
  EXPECT_FALSE(tray->options().menu_on_left_click);

  SimShell english;
  set_desktop_language_flag(1);
  ASSERT_TRUE(create_tray(english));
  auto t2 = english.sim_tray("main-tray");
  EXPECT_EQ(t2->menu, (std::vector<TrayMenuItem>{{"tray-open", "Open Danvelo"}, {"tray-quit", "Quit"}}));
  EXPECT_EQ(t2->tooltip, "Danvelo - Seamless Mouse & Keyboard Sharing");
}

TEST_F(TrayTest, CreateTrayFailures) {
  shell_.default_icon = false;
  EXPECT_EQ(create_tray(shell_).error(), "Danvelo 系统托盘缺少默认应用图标");
  set_desktop_language_flag(1);
  EXPECT_EQ(create_tray(shell_).error(), "Danvelo system tray missing default application icon");
  shell_.default_icon = true;
  shell_.tray_error = "no status area";
  EXPECT_EQ(create_tray(shell_).error(), "no status area");
  EXPECT_EQ(shell_.find_tray("main-tray"), nullptr);
}

TEST_F(TrayTest, ApplyDesktopLanguageRelabelsTray) {
  ASSERT_TRUE(create_tray(shell_));
  auto tray = shell_.sim_tray("main-tray");
  struct Case {
    const char* tag;
    const char* open;
    const char* quit;
  };
  const Case cases[] = {{"en", "Open Danvelo", "Quit"}, {" ZH-cn ", "打开主界面", "退出"}, {"", "Open Danvelo", "Quit"},
                        {"zh", "打开主界面", "退出"},      {"z", "Open Danvelo", "Quit"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(apply_desktop_language(shell_, c.tag)) << c.tag;
    EXPECT_EQ(tray->menu[0], (TrayMenuItem{"tray-open", c.open})) << c.tag;
    EXPECT_EQ(tray->menu[1], (TrayMenuItem{"tray-quit", c.quit})) << c.tag;
  }
}

TEST_F(TrayTest, ApplyDesktopLanguageFailureKeepsLanguage) {
  ASSERT_TRUE(create_tray(shell_));
  auto tray = shell_.sim_tray("main-tray");
  tray->set_tooltip_error = "tooltip refused";
  auto r = apply_desktop_language(shell_, "en");
  EXPECT_EQ(r.error(), "ERR_I18N_TRAY_REFRESH_FAILED: tooltip refused");
  EXPECT_EQ(desktop_language(), 1);
  // The menu step before the failure stays done; the tooltip keeps its old language.
  EXPECT_EQ(tray->menu[0].text, "Open Danvelo");
  EXPECT_EQ(tray->tooltip, "Danvelo - 键鼠跨屏协同");

  tray->set_tooltip_error.reset();
  tray->set_menu_error = "menu refused";
  EXPECT_EQ(apply_desktop_language(shell_, "zh").error(), "ERR_I18N_TRAY_REFRESH_FAILED: menu refused");
  EXPECT_EQ(desktop_language(), 0);
}

TEST_F(TrayTest, LanguageWithoutTrayOnlyChangesFlag) {
  EXPECT_TRUE(apply_desktop_language(shell_, "en"));
  EXPECT_EQ(desktop_language(), 1);
  testing::RecordingApp bare;  // a core without a shell
  EXPECT_TRUE(apply_desktop_language(bare, "zh_CN"));
  EXPECT_EQ(desktop_language(), 0);
}

TEST_F(TrayTest, IconAndMenuEvents) {
  ASSERT_TRUE(create_tray(shell_));
  auto tray = shell_.sim_tray("main-tray");
  // No window yet: nothing happens.
  tray->click({TrayIconEventKind::Click, TrayButton::Left, TrayButtonState::Up});
  auto w = open_main();
  w->minimized = true;
  w->visible = false;
  const TrayIconEvent ignored[] = {
      {TrayIconEventKind::Click, TrayButton::Left, TrayButtonState::Down},
      {TrayIconEventKind::Click, TrayButton::Right, TrayButtonState::Up},
      {TrayIconEventKind::DoubleClick, TrayButton::Left, TrayButtonState::Up},
      {TrayIconEventKind::Enter, TrayButton::Left, TrayButtonState::Up},
      {TrayIconEventKind::Move, TrayButton::Left, TrayButtonState::Up},
      {TrayIconEventKind::Leave, TrayButton::Left, TrayButtonState::Up},
  };
  for (const auto& e : ignored) tray->click(e);
  EXPECT_TRUE(w->requests.empty());
  tray->click({TrayIconEventKind::Click, TrayButton::Left, TrayButtonState::Up});
  EXPECT_EQ(w->requests, (std::vector<std::string>{"unminimize", "show", "focus"}));
  EXPECT_FALSE(w->minimized);
  EXPECT_TRUE(w->visible);

  w->requests.clear();
  tray->choose("tray-open");
  EXPECT_EQ(w->requests, (std::vector<std::string>{"unminimize", "show", "focus"}));
  tray->choose("tray-other");
  EXPECT_FALSE(shell_.exit_code());
  tray->choose("tray-quit");
  EXPECT_EQ(shell_.exit_code(), 0);
}

TEST(IncomingPairingRequests, OnlyIncomingRequestsAwaitingTheUser) {
  auto parse = [](const char* text) { return *base::json::parse_strict(text); };
  struct Case {
    const char* status;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {R"({"sessions":[{"sessionId":"a","direction":"incoming","state":"awaiting_confirmation"}]})", {"a"}},
      {R"({"sessions":[{"sessionId":"b","direction":"outgoing","state":"awaiting_confirmation"},
                       {"sessionId":"c","direction":"incoming","state":"local_confirmed"},
                       {"sessionId":"d","direction":"incoming","state":"paired"},
                       {"sessionId":"e","direction":"incoming","state":"awaiting_confirmation"}]})",
       {"e"}},
      {R"({"sessions":[{"direction":"incoming","state":"awaiting_confirmation"},{"sessionId":7},"x",null]})", {}},
      {R"({"sessions":{}})", {}},
      {R"({})", {}},
      {R"([1,2])", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(incoming_pairing_requests(parse(c.status)), c.want) << c.status;
}

// A stand-in requester asking again and again: a host with no standing brings the window up at
// most once a minute, a trusted device each time it asks, a request already seen never again.
TEST(PairingRaiseRule, StrangersAtMostOnceAMinutePerHost) {
  using namespace std::chrono_literals;
  auto status = [](std::vector<std::pair<std::string, std::string>> requests) {
    auto v = base::json::Value::object();
    v["sessions"] = base::json::Value::array();
    for (const auto& [id, device] : requests) {
      base::json::Value s = {{"sessionId", id}, {"direction", "incoming"}, {"state", "awaiting_confirmation"}, {"remoteName", "Guest"}};
      if (!device.empty()) s["remoteDeviceId"] = device;
      v["sessions"].push_back(s);
    }
    v["trustedDevices"] = base::json::Value::array({base::json::Value{{"deviceId", "kv-friend"}}});
    return v;
  };
  struct Step {
    std::chrono::seconds at;
    std::vector<std::pair<std::string, std::string>> open;
    bool raises;
  };
  const Step steps[] = {
      {0s, {{"p1", "kv-s1"}}, true},
      {1s, {{"p1", "kv-s1"}}, false},           // the same request
      {34s, {{"p2", "kv-s1"}}, false},          // the same host within the minute
      {40s, {{"p3", "kv-s2"}}, true},           // another host
      {41s, {}, false},
      {61s, {{"p4", "kv-s1"}}, true},           // a minute on
      {62s, {{"p5", "kv-friend"}}, true},       // a trusted device
      {63s, {{"p6", "kv-friend"}}, true},
      {64s, {{"p7", ""}}, true},                // no device id: by its name
      {65s, {{"p8", ""}}, false},
      {66s, {{"p8", ""}, {"p9", "kv-s3"}}, true},  // one of two is new and may
  };
  PairingRaiseRule rule;
  const auto t0 = PairingRaiseRule::Clock::time_point{} + 1000s;
  for (const auto& step : steps) EXPECT_EQ(rule.should_raise(status(step.open), t0 + step.at), step.raises) << step.at.count() << " s";
}

}  // namespace
}  // namespace danvelo::app
