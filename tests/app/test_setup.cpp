#include "app/setup.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/process_entry.h"
#include "app/runtime_status.h"
#include "app/sim_shell.h"
#include "app/window_state.h"
#include "diagnostics/log.h"
#include "platform/files.h"
#include "platform/sim/sim_platform.h"
#include "support/temp_dir.h"

namespace danvelo::app {
namespace {
using namespace std::chrono_literals;

class Setup : public ::testing::Test {
 public:
  void SetUp() override {
    sim_ = platform::sim::install_sim_platform();
    sim_.env->set("CHRONIK_DIR", logs_.path().string());
    sim_.folders->roaming_ = roaming_.path();
    diagnostics::reset_logging_for_test();
    set_desktop_language_flag(0);
    data_dir_ = roaming_.path() / platform::kAppIdentifier;
    std::filesystem::create_directories(data_dir_);
    options_.clock = clock_;
  }
  void TearDown() override {
    diagnostics::reset_logging_for_test();
    platform::reset();
  }
  std::string app_log() {
    auto r = platform::read_file(logs_.path() / "app" / "app.log");
    return r ? *r : std::string();
  }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // Records the calls of the steps that start or release services.
  void record_steps() {
    SetupSteps& s = options_.steps;
    auto note = [this](std::string what) { calls_.push_back(std::move(what)); };
    s.start_pairing_listener = [=](const auto&, const auto&, AppHandle&) { note("pairing"); return std::make_shared<int>(1); };
    s.start_transport_service = [=, this](const auto&, const auto&, AppHandle&) {
      note("transport");
      auto t = std::make_shared<int>(2);
      if (keep_transport_) kept_transport_ = t;
      return t;
    };
    s.new_capture_service = [=] {
      note("capture");
      return input::new_capture_service();
    };
    s.start_sharing_service = [=](const auto&, AppHandle&) { note("sharing"); return std::make_shared<int>(4); };
    s.init_validation_state = [=](const auto&, const auto&, AppHandle&) { note("validation"); return std::make_shared<int>(5); };
    s.start_discovery = [=](const identity::DeviceIdentitySummary&, bool, AppHandle&) {
      note("discovery");
      return PendingService{};
    };
    s.start_topology_service = [=](AppHandle&) { note("topology"); return PendingService{}; };
    s.load_transfer_cache = [=](const auto&) -> base::Result<PendingService> { note("cache"); return PendingService{}; };
    s.release_sharing_guard = [=, base = s.release_sharing_guard](const PendingService& sharing) {
      note("release sharing guard");
      base(sharing);
    };
    s.drop_capture_service = [=](const auto&) { note("drop capture"); };
    s.shutdown_transport_endpoint = [=](const auto&) { note("shutdown transport"); };
    s.stop_pairing_listener = [=](const auto&) { note("stop pairing"); };
  }

  testing::TempDir roaming_, logs_;
  std::filesystem::path data_dir_;
  platform::sim::SimPlatform sim_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::unique_ptr<SimShell> shell_ = std::make_unique<SimShell>();
  std::unique_ptr<runtime::ServiceRegistry> registry_ = std::make_unique<runtime::ServiceRegistry>();
  SetupOptions options_;
  std::vector<std::string> calls_;
  bool keep_transport_ = false;
  std::shared_ptr<int> kept_transport_;
};

TEST_F(Setup, RunsInOrderAndOpensWindowAndTray) {
  ASSERT_TRUE(platform::write_file_atomic(data_dir_ / "window_state.json", R"({"schema_version":1,"width":640,"height":480})"));
  record_steps();
  ASSERT_TRUE(setup_app(*shell_, *registry_, options_));

  auto w = shell_->sim_window("main");
  ASSERT_TRUE(w);
  const WindowOptions& o = w->options();
  EXPECT_EQ(o.title, "Danvelo");
  EXPECT_EQ(o.page, "index.html");
  EXPECT_EQ(o.width, 820u);
  EXPECT_EQ(o.height, 560u);
  EXPECT_EQ(o.min_width, 820u);
  EXPECT_EQ(o.min_height, 560u);
  EXPECT_TRUE(o.resizable);
  EXPECT_TRUE(o.centered);
  EXPECT_TRUE(shell_->sim_tray("main-tray"));
  EXPECT_TRUE(registry_->find<WindowStateStore>());
  EXPECT_TRUE(registry_->find<PermissionStateStore>());
  EXPECT_TRUE(registry_->find<input::CaptureService>());
  EXPECT_TRUE(registry_->find<identity::IdentityStore>());
  EXPECT_TRUE(std::filesystem::exists(data_dir_ / "identity.json"));
  ASSERT_EQ(shell_->registered_schemes.size(), 1u);
  EXPECT_EQ(shell_->registered_schemes[0], (std::vector<std::string>{"danvelo"}));
  EXPECT_EQ(calls_, (std::vector<std::string>{"pairing", "transport", "capture", "sharing", "validation", "discovery",
                                              "topology", "cache"}));

  std::string log = app_log();
  const char* in_order[] = {
      "[perf] (thread=main) [PERF] 主进程 Setup 开始初始化 | 距主进程启动: ",
      "[perf] (thread=main) [PERF] [2/3] 主窗口已打开 (Main Window Opened) | label: main | 尺寸: 820x560 | 距主进程启动: ",
      "[runtime] (thread=main) event=app_started platform=linux arch=x86_64 version=2.10.1 device_name=",
      "[perf] (thread=main) [PERF] 主进程 Setup 初始化完成 | 耗时: ",
  };
  size_t at = 0;
  for (const char* line : in_order) {
    size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found;
  }
  EXPECT_NE(log.find("is_debug=false"), std::string::npos);
  EXPECT_EQ(count(log, "force_disable_remote_control"), 0u);
  EXPECT_EQ(count(log, "deep_link"), 0u);
  EXPECT_NE(sim_.process->stdout_text_.find("[PERF] [2/3]"), std::string::npos);
}

TEST_F(Setup, DefaultSizeWhenStateMissingOrZero) {
  ASSERT_TRUE(setup_app(*shell_, *registry_, options_));
  EXPECT_NE(app_log().find("尺寸: 1180x700"), std::string::npos);
  SimShell second;
  runtime::ServiceRegistry registry2;
  ASSERT_TRUE(platform::write_file_atomic(data_dir_ / "window_state.json", R"({"schema_version":1,"width":0,"height":480})"));
  ASSERT_TRUE(setup_app(second, registry2, options_));
  EXPECT_EQ(second.sim_window("main")->options().width, 1180u);
  EXPECT_EQ(second.sim_window("main")->options().height, 700u);
}

TEST_F(Setup, AbortsBeforeAnyServiceExists) {
  struct Case {
    const char* name;
    std::function<void(Setup&)> script;
    const char* error;
    bool window_expected;
  };
  const Case cases[] = {
      {"data dir", [](Setup& t) { t.sim_.folders->roaming_.reset(); }, nullptr, false},
      {"window", [](Setup& t) { t.shell_->window_error = "cannot build window"; }, "cannot build window", false},
      {"tray", [](Setup& t) { t.shell_->tray_error = "no tray"; }, "no tray", true},
      {"icon", [](Setup& t) { t.shell_->default_icon = false; }, "Danvelo 系统托盘缺少默认应用图标", true},
      {"identity schema 2",
       [](Setup& t) {
         // A real identity whose metadata file then claims schema version 2.
         auto made = identity::load_or_create_identity(t.data_dir_);
         ASSERT_TRUE(made);
         auto meta = identity::parse_identity_metadata(*platform::read_file(t.data_dir_ / "identity.json"));
         ASSERT_TRUE(meta);
         meta->schema_version = 2;
         ASSERT_TRUE(platform::write_file_atomic(t.data_dir_ / "identity.json", identity::serialize_identity_metadata(*meta)));
       },
       "device identity metadata is invalid: unsupported identity schema version 2", true},
  };
  for (const auto& c : cases) {
    shell_ = std::make_unique<SimShell>();
    registry_ = std::make_unique<runtime::ServiceRegistry>();
    calls_.clear();
    options_.steps = default_setup_steps();
    options_.clock = clock_;
    sim_.folders->roaming_ = roaming_.path();
    diagnostics::reset_logging_for_test();
    std::filesystem::remove_all(logs_.path() / "app");
    record_steps();
    c.script(*this);
    auto r = setup_app(*shell_, *registry_, options_);
    ASSERT_FALSE(r) << c.name;
    if (c.error) {
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
    EXPECT_EQ(shell_->sim_window("main") != nullptr, c.window_expected) << c.name;
    EXPECT_TRUE(calls_.empty()) << c.name;  // no pairing, transport or capture service was made
    EXPECT_EQ(count(app_log(), "event=force_disable_remote_control"), 0u) << c.name;
    EXPECT_EQ(count(app_log(), "初始化完成"), 0u) << c.name;
  }
}

TEST_F(Setup, SinkOrSummaryFailureReleasesThroughTheGuard) {
  for (bool sink_fails : {true, false}) {
    SimShell shell;
    runtime::ServiceRegistry registry;
    calls_.clear();
    options_.steps = default_setup_steps();
    record_steps();
    if (sink_fails)
      options_.steps.install_capture_sink = [](const auto&, const auto&) -> base::Status { return base::fail("sink refused"); };
    else
      options_.steps.device_identity_summary = [](const auto&) -> base::Result<identity::DeviceIdentitySummary> {
        return base::fail("device identity state is unavailable");
      };
    auto r = setup_app(shell, registry, options_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), sink_fails ? "sink refused" : "device identity state is unavailable");
    EXPECT_EQ(calls_, (std::vector<std::string>{"pairing", "transport", "capture", "sharing", "validation", "release sharing guard",
                                                "drop capture", "shutdown transport", "stop pairing"}));
    EXPECT_FALSE(registry.find<PermissionStateStore>());
    EXPECT_FALSE(registry.find<input::CaptureService>());
  }
  EXPECT_EQ(count(app_log(), "[capture] (thread=main) event=force_disable_remote_control"), 2u);
}

TEST_F(Setup, TransportShutDownOnlyWhenGuardHoldsLastReference) {
  keep_transport_ = true;
  record_steps();
  options_.steps.install_capture_sink = [](const auto&, const auto&) -> base::Status { return base::fail("sink refused"); };
  ASSERT_FALSE(setup_app(*shell_, *registry_, options_));
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "shutdown transport"), 0);
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "stop pairing"), 1);
}

TEST_F(Setup, CacheFailureAbortsWithoutGuard) {
  record_steps();
  options_.steps.load_transfer_cache = [](const auto&) -> base::Result<PendingService> {
    return base::fail("ERR_CACHE_CREATE_DIR: permission denied");
  };
  auto r = setup_app(*shell_, *registry_, options_);
  EXPECT_EQ(r.error(), "ERR_CACHE_CREATE_DIR: permission denied");
  EXPECT_EQ(count(app_log(), "force_disable_remote_control"), 0u);
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "drop capture"), 0);
}

TEST_F(Setup, UrlSchemeFailureIsOnlyLogged) {
  shell_->url_scheme_error = "scheme handler refused";
  ASSERT_TRUE(setup_app(*shell_, *registry_, options_));
  std::string log = app_log();
  EXPECT_EQ(count(log, "[deep_link] (thread=main) Failed to register deep link schemes: scheme handler refused"), 1u);
  EXPECT_EQ(count(log, "初始化完成"), 1u);
}

TEST_F(Setup, RegistersItsSchemeAndHandlesOpenedLinks) {
  ASSERT_TRUE(setup_app(*shell_, *registry_, options_));
  EXPECT_EQ(shell_->registered_schemes, (std::vector<std::vector<std::string>>{{"danvelo"}}));
  auto w = shell_->sim_window("main");
  // Links other than the focus link change nothing; their path and query are not logged.
  ASSERT_TRUE(shell_->open_urls({"danvelo://login/callback?code=s3cret", "https://example.invalid/x", "danvelo://bad host\n"}));
  EXPECT_TRUE(w->requests.empty());
  std::string log = app_log();
  EXPECT_EQ(count(log, "[deep_link] (thread=main) event=deep_link_ignored scheme=danvelo host=login"), 1u);
  EXPECT_EQ(count(log, "event=deep_link_ignored scheme=https host=example.invalid"), 1u);
  EXPECT_EQ(count(log, "event=deep_link_ignored scheme=danvelo host=(invalid)"), 1u);
  EXPECT_EQ(count(log, "s3cret"), 0u);
  // A focus link (any case, any path) brings the window forward.
  ASSERT_TRUE(shell_->open_urls({"DANVELO://Focus/"}));
  EXPECT_EQ(w->requests, (std::vector<std::string>{"unminimize", "show", "focus"}));
  EXPECT_EQ(count(app_log(), "[deep_link] (thread=main) event=deep_link_focus"), 1u);
}

TEST_F(Setup, PageLoadLines) {
  ASSERT_TRUE(setup_app(*shell_, *registry_, options_));
  auto w = shell_->sim_window("main");
  w->load_page("danvelo://localhost/index.html", PageLoadEvent::Started);
  w->load_page("danvelo://localhost/index.html", PageLoadEvent::Finished);
  std::string log = app_log();
  EXPECT_EQ(count(log, "[webview] (thread=main) event=page_load_started url=danvelo://localhost/index.html"), 1u);
  EXPECT_EQ(count(log, "[webview] (thread=main) event=page_load_finished url=danvelo://localhost/index.html"), 1u);
}

// Waits (in real time) until the log holds `what` `n` times or `limit` passes.
bool wait_for_count(const std::function<std::string()>& read, const std::string& what, size_t n,
                    std::chrono::milliseconds limit = 10s) {
  for (auto i = limit / 10ms; i > 0; --i) {
    std::string text = read();
    size_t c = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++c;
    if (c >= n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(Setup, WatchdogLogsOnceAfterTwentySecondsWithoutPageLoad) {
  const std::string line = "[webview] (thread=unnamed) event=page_load_timeout message=窗口创建20秒后前端仍未完成页面加载";
  ASSERT_TRUE(setup_app(*shell_, *registry_, options_));
  clock_->advance(19999ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count(app_log(), "page_load_timeout"), 0u);
  clock_->advance(1ms);
  EXPECT_TRUE(wait_for_count([this] { return app_log(); }, line, 1)) << app_log();
  clock_->advance(60s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count(app_log(), "page_load_timeout"), 1u);
}

TEST_F(Setup, WatchdogTimesEveryRecreatedPageAfresh) {
  const std::string line = "event=page_load_timeout";
  ASSERT_TRUE(setup_app(*shell_, *registry_, options_));
  auto w = shell_->sim_window("main");
  w->load_page("danvelo://localhost/index.html", PageLoadEvent::Finished);
  clock_->advance(60s);
  // The page is let go and made again: this load is timed from the re-creation.
  w->load_page("danvelo://localhost/index.html", PageLoadEvent::Recreated);
  clock_->advance(19s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count(app_log(), line), 0u);
  clock_->advance(1s);
  EXPECT_TRUE(wait_for_count([this] { return app_log(); }, line, 1)) << app_log();
  // A re-created page that loads in time is not reported.
  w->load_page("danvelo://localhost/index.html", PageLoadEvent::Recreated);
  w->load_page("danvelo://localhost/index.html", PageLoadEvent::Finished);
  clock_->advance(60s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count(app_log(), line), 1u);
}

TEST_F(Setup, WatchdogEndsWithTheServicesAndNeverLogsAfterThem) {
  ASSERT_TRUE(setup_app(*shell_, *registry_, options_));
  // The program ends before the page loaded: dropping the services ends the watchdog at once.
  registry_->clear();
  clock_->advance(kPageLoadTimeout);
  // A watchdog still running would log within its half-second poll.
  EXPECT_FALSE(wait_for_count([this] { return app_log(); }, "page_load_timeout", 1, 1500ms)) << app_log();
}

// A page loaded in time is not reported, and the watch ends with the load, not at its deadline.
TEST_F(Setup, WatchdogSilentWhenPageLoadedInTime) {
  auto loaded = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> ended{false};
  std::jthread watchdog([&](std::stop_token stop) {
    page_load_watchdog(stop, loaded, clock_, clock_->now() + 20s);
    ended = true;
  });
  clock_->advance(5s);
  log_page_load(*loaded, "danvelo://localhost/index.html", PageLoadEvent::Finished);
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (!ended && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended) << "the watch outlived the load";
  clock_->advance(20s);
  watchdog.join();
  EXPECT_EQ(count(app_log(), "page_load_timeout"), 0u);
  EXPECT_EQ(count(app_log(), "page_load_finished"), 1u);
}

}  // namespace
}  // namespace danvelo::app
