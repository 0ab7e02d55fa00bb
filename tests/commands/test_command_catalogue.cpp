#include "commands/command_catalogue.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "app/process_entry.h"
#include "app/runtime_status.h"
#include "app/sim_shell.h"
#include "app/tray.h"
#include "clipboard/clipboard_sync.h"
#include "commands/dispatcher.h"
#include "diagnostics/log.h"
#include "discovery/discovery_service.h"
#include "net/mdns/memory_bus.h"
#include "identity/identity_store.h"
#include "pairing/flash_setting.h"
#include "platform/files.h"
#include "platform/sim/sim_platform.h"
#include "support/recording_app.h"
#include "support/own_mounts.h"
#include "support/temp_dir.h"

namespace danvelo::commands {
namespace {
namespace json = base::json;

class CatalogueRows : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = platform::sim::install_sim_platform();
    sim_.env->set("CHRONIK_DIR", (dir_.path() / "logs").string());
    sim_.folders->roaming_ = dir_.path() / "roaming";
    diagnostics::reset_logging_for_test();
    pairing::reset_flash_setting_for_test();
    clipboard::reset_clipboard_state_for_test();
    app::set_desktop_language_flag(0);
  }
  void TearDown() override {
    diagnostics::reset_logging_for_test();
    pairing::reset_flash_setting_for_test();
    clipboard::reset_clipboard_state_for_test();
    platform::reset();
  }

  Answer call(std::string name, std::string_view args, app::Window* window = nullptr) {
    std::vector<Answer> answers;
    dispatcher_.invoke(Call{std::move(name), json::parse_strict(args).value(), window}, [&](Answer a) { answers.push_back(std::move(a)); });
    EXPECT_EQ(answers.size(), 1u);
    return answers.empty() ? Answer::failure("no answer") : answers.front();
  }
  std::string app_log() { return platform::read_file(dir_.path() / "logs" / "app" / "app.log").value_or(""); }

  testing::TempDir dir_;
  platform::sim::SimPlatform sim_;
  Catalogue catalogue_ = build_command_catalogue();
  testing::RecordingApp app_;
  ServiceRegistry services_;
  asio::io_context io_;
  Dispatcher dispatcher_{catalogue_, app_, services_, io_.get_executor()};
};

// The rows of this file's areas are present under their exact names (other areas add theirs).
TEST_F(CatalogueRows, RegisteredNames) {
  EXPECT_TRUE(catalogue_.problems().empty()) << catalogue_.problems().front();
  for (const char* name : {"chronik_get_log_dir", "chronik_open_log_dir", "chronik_read_recent_logs", "chronik_write", "device_identity",
                           "exit_app", "get_desktop_language", "get_disallow_flash", "mark_window_shown", "minimize_window",
                           "permission_status", "request_macos_permissions", "runtime_status", "set_desktop_language",
                           "set_disallow_flash"}) {
    const CommandRow* row = catalogue_.find(name);
    ASSERT_NE(row, nullptr) << name;
    EXPECT_FALSE(row->async) << name << " runs on the caller's thread";
  }
}

TEST_F(CatalogueRows, DesktopLanguage) {
  EXPECT_EQ(call("get_desktop_language", "{}").value, "zh");
  struct Case {
    const char* lang;
    const char* answer;
  };
  const Case cases[] = {{"en-US", "en"}, {"  ZH-cn ", "zh"}, {"e", "en"}, {"zh", "zh"}, {"", "en"}, {"z", "en"}};
  for (const auto& c : cases) {
    json::Value args = {{"lang", c.lang}};
    Answer set = call("set_desktop_language", json::dump_compact(args));
    EXPECT_TRUE(set.ok && set.value.is_null()) << c.lang;
    EXPECT_EQ(call("get_desktop_language", "{}").value, c.answer) << c.lang;
  }
  EXPECT_EQ(call("set_desktop_language", R"({"lang":1})").error_text(),
            "invalid args `lang` for command `set_desktop_language`: invalid type: integer `1`, expected a string");
}

TEST_F(CatalogueRows, LanguageChangeRelabelsTheTrayAndPassesItsFailureOn) {
  app::SimShell shell;
  auto tray = shell.create_tray(app::TrayOptions{.id = app::kTrayId}).value();
  Dispatcher d(catalogue_, shell, services_, io_.get_executor());
  auto set = [&](const char* args) {
    std::vector<Answer> answers;
    d.invoke(Call{"set_desktop_language", json::parse_strict(args).value()}, [&](Answer a) { answers.push_back(a); });
    EXPECT_EQ(answers.size(), 1u);
    return answers.at(0);
  };
  EXPECT_TRUE(set(R"({"lang":"en"})").ok);
  EXPECT_EQ(shell.sim_tray(app::kTrayId)->tooltip, app::tray_tooltip_text());
  shell.sim_tray(app::kTrayId)->set_menu_error = "menu gone";
  Answer failed = set(R"({"lang":"zh"})");
  EXPECT_TRUE(failed.error_text().starts_with("ERR_I18N_TRAY_REFRESH_FAILED: ")) << failed.error_text();
  EXPECT_EQ(app::desktop_language(), 0) << "the flag keeps its new value";
}

TEST_F(CatalogueRows, RuntimeAndPermissions) {
  Answer runtime = call("runtime_status", R"({"ignored":true})");
  ASSERT_TRUE(runtime.ok);
  EXPECT_EQ(runtime.value, app::to_json(app::build_runtime_status()));

  const char* missing = "state not managed for field `permissions` on command `permission_status`. You must call `.manage()` before using this command";
  EXPECT_EQ(call("permission_status", "{}").error_text(), missing);
  // Arguments come before services.
  EXPECT_EQ(call("request_macos_permissions", "{}").error_text(),
            "invalid args `role` for command `request_macos_permissions`: command request_macos_permissions missing required key role");

  ASSERT_TRUE(services_.manage(app::init_permission_state(&app_)));
  EXPECT_EQ(app_.emitter.count("permission-status-changed"), 1u);
  Answer status = call("permission_status", "{}");
  ASSERT_TRUE(status.ok) << status.error_text();
  EXPECT_TRUE(status.value.at("captureReady").get<bool>());
  Answer control = call("request_macos_permissions", R"({"role":"control_remote"})");
  Answer accept = call("request_macos_permissions", R"({"role":"accept_control"})");
  ASSERT_TRUE(control.ok && accept.ok);
  control.value.erase("lastCheckedMillis");
  accept.value.erase("lastCheckedMillis");
  EXPECT_EQ(control.value, accept.value);
  EXPECT_FALSE(call("request_macos_permissions", R"({"role":"screen"})").ok);
}

TEST_F(CatalogueRows, WindowShownAndExit) {
  EXPECT_TRUE(call("mark_window_shown", R"({"frontendElapsedMs":412.37})").value.is_null());
  EXPECT_TRUE(call("mark_window_shown", R"({"frontendElapsedMs":null})").ok);
  std::string log = app_log();
  EXPECT_NE(log.find("主窗口正常显示 (Main Window Displayed) | 总耗时: "), std::string::npos) << log;
  EXPECT_NE(log.find("ms (距主进程启动) (前端首帧渲染耗时: 412.4ms)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ms (距主进程启动)\n"), std::string::npos) << log;

  app::SimWindow window(app::WindowOptions{.label = "main"});
  EXPECT_TRUE(call("minimize_window", "{}", &window).value.is_null());
  EXPECT_EQ(window.requests, std::vector<std::string>{"minimize"});
  EXPECT_TRUE(call("minimize_window", "{}").ok) << "no calling window";

  EXPECT_FALSE(app_.exit_code);
  EXPECT_TRUE(call("exit_app", "{}").value.is_null());
  EXPECT_EQ(app_.exit_code, 0);
}

std::shared_ptr<discovery::DiscoveryService> memory_discovery(app::AppHandle& app, bool working) {
  auto bus = net::mdns::MemoryBus::create();
  discovery::DiscoveryEnvironment env;
  if (working) {
    env.create_responder = bus->factory({asio::ip::make_address("127.0.0.1")});
  } else {
    env.create_responder = [](const net::mdns::ResponderOptions&) -> base::Result<std::shared_ptr<net::mdns::Responder>> {
      return base::fail("no responder");
    };
  }
  env.interface_addresses = []() -> base::Result<std::vector<asio::ip::address>> {
    return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
  };
  return discovery::start_discovery("Alpha", "kv-" + std::string(64, 'a'), "123456789", false, &app, env);
}

TEST_F(CatalogueRows, DisallowFlash) {
  pairing::restore_disallow_flash(dir_.path());
  EXPECT_EQ(call("get_disallow_flash", "{}").value, true);
  EXPECT_EQ(call("set_disallow_flash", R"({"enabled":false})").error_text(),
            "state not managed for field `discovery` on command `set_disallow_flash`. You must call `.manage()` before using this command");
  EXPECT_EQ(call("get_disallow_flash", "{}").value, true) << "nothing changes when the command fails before its body";

  auto discovery = memory_discovery(app_, true);
  ASSERT_TRUE(discovery->started());
  ASSERT_TRUE(services_.manage(discovery));
  EXPECT_TRUE(call("set_disallow_flash", R"({"enabled":false})").value.is_null());
  EXPECT_EQ(call("get_disallow_flash", "{}").value, false);
  EXPECT_EQ(platform::read_file(dir_.path() / pairing::kDisallowFlashFile).value_or(""), "false");
  EXPECT_TRUE(discovery->state()->lock_ignoring_poison()->allow_flash);
  EXPECT_TRUE(call("set_disallow_flash", R"({"enabled":true})").value.is_null());
  EXPECT_FALSE(discovery->state()->lock_ignoring_poison()->allow_flash) << "announced allow_flash false";
  EXPECT_FALSE(call("set_disallow_flash", R"({"enabled":"yes"})").ok);
  discovery->shutdown();
}

TEST_F(CatalogueRows, DisallowFlashAnswersNullWhenTheAnnouncementCannotChange) {
  auto discovery = memory_discovery(app_, false);
  ASSERT_FALSE(discovery->started());
  ASSERT_TRUE(services_.manage(discovery));
  EXPECT_TRUE(call("set_disallow_flash", R"({"enabled":false})").value.is_null());
  EXPECT_EQ(call("get_disallow_flash", "{}").value, false);
}

// On a full disk a switch answers that it could not be saved and the file keeps its value: the
// safe side (no flash connect, no clipboard sync) holds for this run, the other changes nothing.
TEST_F(CatalogueRows, SwitchesOnAFullDiskAnswerTheError) {
  struct Case {
    const char* command;
    const char* file;
    bool stored, wanted, in_effect;
    const char* error;
  };
  const Case cases[] = {
      {"disallow_flash", pairing::kDisallowFlashFile, false, true, true, "ERR_SETTING_UNTIL_RESTART: could not write disallow_flash.json: "},
      {"disallow_flash", pairing::kDisallowFlashFile, true, false, true, "ERR_SETTING_NOT_SAVED: could not write disallow_flash.json: "},
      {"clipboard_sync", clipboard::kClipboardSyncFile, true, false, false, "ERR_SETTING_UNTIL_RESTART: could not write clipboard_sync.json: "},
      {"clipboard_sync", clipboard::kClipboardSyncFile, false, true, false, "ERR_SETTING_NOT_SAVED: could not write clipboard_sync.json: "},
  };
  auto discovery = memory_discovery(app_, false);
  ASSERT_TRUE(services_.manage(discovery));
  const auto data = dir_.path() / "data";
  for (const auto& c : cases) {
    const int rc = testing::run_with_own_mounts([&] {
      testing::mount_small_disk(data, 64 * 1024);
      ASSERT_TRUE(platform::write_file_atomic(data / c.file, c.stored ? "true" : "false"));
      pairing::restore_disallow_flash(data);
      clipboard::restore_clipboard_sync(data);
      testing::fill_disk(data);
      const std::string wanted = c.wanted ? "true" : "false";
      Answer answer = call(std::string("set_") + c.command, R"({"enabled":)" + wanted + "}");
      ASSERT_FALSE(answer.ok) << c.command << " " << wanted;
      EXPECT_TRUE(answer.error_text().starts_with(c.error)) << answer.error_text();
      EXPECT_NE(answer.error_text().find("No space left on device (os error 28)"), std::string::npos) << answer.error_text();
      EXPECT_EQ(call(std::string("get_") + c.command, "{}").value, c.in_effect) << c.command << " " << wanted;
      EXPECT_EQ(platform::read_file(data / c.file).value_or("<none>"), c.stored ? "true" : "false");
      EXPECT_NE(app_log().find(std::string(c.command == std::string("disallow_flash") ? "disallow_flash " : "clipboard sync ") + wanted +
                               " not saved: " + c.error),
                std::string::npos)
          << app_log();
    });
    if (rc == testing::kNoOwnMounts) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(rc, 0) << c.command << " " << c.wanted;
  }
}

TEST_F(CatalogueRows, DeviceIdentity) {
  EXPECT_EQ(call("device_identity", "{}").error_text(),
            "state not managed for field `identity` on command `device_identity`. You must call `.manage()` before using this command");
  auto store = identity::load_or_create_identity(dir_.path() / "roaming");
  ASSERT_TRUE(store) << identity::format_identity_error(store.error());
  ASSERT_TRUE(services_.manage(std::make_shared<identity::IdentityStore>(*store)));
  Answer summary = call("device_identity", "{}");
  ASSERT_TRUE(summary.ok) << summary.error_text();
  EXPECT_EQ(summary.value, identity::identity_summary_json(identity::device_identity_summary(*store).value()));
  EXPECT_TRUE(summary.value.at("deviceId").get<std::string>().starts_with("kv-"));
  store->poison_for_test();
  EXPECT_EQ(call("device_identity", "{}").error_text(), identity::format_identity_error(identity::IdentityError::poisoned()));
}

TEST_F(CatalogueRows, LogCommands) {
  EXPECT_EQ(call("chronik_write", R"({"payload":{"module":"ui","message":"m"}})").error_text(),
            "invalid args `payload` for command `chronik_write`: missing field `level`");
  EXPECT_TRUE(call("chronik_write", R"({"payload":{"level":"info","module":"ui","message":"hello <b>"}})").value.is_null());
  Answer dir = call("chronik_get_log_dir", "{}");
  EXPECT_EQ(dir.value, (dir_.path() / "logs").string());
  Answer recent = call("chronik_read_recent_logs", "{}");
  ASSERT_TRUE(recent.ok) << recent.error_text();
  EXPECT_NE(recent.value.get<std::string>().find("[INFO] [ui] hello <b>"), std::string::npos);
  EXPECT_TRUE(call("chronik_open_log_dir", "{}").ok);
  sim_.folders->open_error_ = "no file manager";
  EXPECT_FALSE(call("chronik_open_log_dir", "{}").ok);
}

}  // namespace
}  // namespace danvelo::commands
