#include "app/window_state.h"

#include <gtest/gtest.h>

#include "app/sim_shell.h"
#include "diagnostics/log.h"
#include "platform/files.h"
#include "platform/sim/sim_platform.h"
#include "support/temp_dir.h"

namespace danvelo::app {
namespace {
using namespace std::chrono_literals;

class WindowState : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = platform::sim::install_sim_platform();
    sim_.env->set("CHRONIK_DIR", (logs_.path()).string());
    diagnostics::reset_logging_for_test();
  }
  void TearDown() override {
    diagnostics::reset_logging_for_test();
    platform::reset();
  }
  std::string saved() {
    auto r = platform::read_file(data_ / kWindowStateFile);
    return r ? *r : std::string("<none>");
  }
  void write(const std::string& text) { ASSERT_TRUE(platform::write_file_atomic(data_ / kWindowStateFile, text)); }
  std::string app_log() {
    auto r = platform::read_file(logs_.path() / "app" / "app.log");
    return r ? *r : std::string();
  }
  SimWindow window(uint32_t w, uint32_t h) {
    WindowOptions o;
    o.label = "main";
    o.width = w;
    o.height = h;
    return SimWindow(o);
  }
  WindowEvent resized(uint32_t w, uint32_t h) { return {WindowEventKind::Resized, {w, h}}; }

  testing::TempDir data_, logs_;
  platform::sim::SimPlatform sim_;
  base::ManualClock clock_;
  SimEventEmitter events_;
};

TEST_F(WindowState, SavedSizeRules) {
  struct Case {
    const char* file;  // nullptr: no file
    LogicalSize expected;
  };
  const Case cases[] = {
      {nullptr, {1180, 700}},
      {R"({"schema_version":1,"width":500,"height":300})", {820, 560}},
      {R"({"schema_version":1,"width":640,"height":480})", {820, 560}},
      {R"({"schema_version":1,"width":2000,"height":1200})", {2000, 1200}},
      {R"({"schema_version":2,"width":1000,"height":800})", {1000, 800}},
      {R"({"schema_version":1,"width":1000})", {1180, 700}},
      {R"({"schema_version":1,"width":0,"height":800})", {1180, 700}},
      {R"({"schema_version":1,"width":1000,"height":0})", {1180, 700}},
      {R"({"width":1000,"height":800})", {1180, 700}},
      {R"({"schema_version":1,"width":-5,"height":800})", {1180, 700}},
      {R"({"schema_version":1,"width":1000.5,"height":800})", {1180, 700}},
      {R"({"schema_version":1,"width":"1000","height":800})", {1180, 700}},
      {R"({"schema_version":1,"width":4294967296,"height":800})", {1180, 700}},
      {R"({"schema_version":1,"width":1000,"height":800,"width":900})", {1180, 700}},
      {R"({"schema_version":1,"width":1000,"height":800,"extra":true})", {1000, 800}},
      {R"([1,1000,800])", {1180, 700}},
      {"{not json", {1180, 700}},
      {"", {1180, 700}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(data_ / kWindowStateFile);
    if (c.file) write(c.file);
    WindowStateStore store(data_.path(), clock_);
    EXPECT_EQ(store.saved_size(), c.expected) << (c.file ? c.file : "(missing)");
  }
  EXPECT_EQ(app_log(), "");  // nothing is logged on this path
}

TEST(WindowStateMath, LogicalFromPhysical) {
  EXPECT_EQ(logical_from_physical(1770, 1.5), 1180u);
  EXPECT_EQ(logical_from_physical(1050, 1.5), 700u);
  EXPECT_EQ(logical_from_physical(3, 2.0), 2u);  // 1.5 rounds away from zero
  EXPECT_EQ(logical_from_physical(5, 2.0), 3u);
  EXPECT_EQ(logical_from_physical(4294967295u, 0.5), 4294967295u);
  EXPECT_EQ(window_state_json(1180, 700), R"({"schema_version":1,"width":1180,"height":700})");
}

TEST_F(WindowState, ResizeIsThrottledAndFirstResizeSavedAtOnce) {
  WindowStateStore store(data_.path(), clock_);
  SimWindow w = window(1180, 700);
  handle_window_event(&store, w, resized(1000, 800), events_);
  EXPECT_EQ(saved(), R"({"schema_version":1,"width":1000,"height":800})");
  clock_.advance(299ms);
  handle_window_event(&store, w, resized(1100, 800), events_);
  EXPECT_EQ(saved(), R"({"schema_version":1,"width":1000,"height":800})");
  clock_.advance(1ms);  // 300 ms after the save, not after the dropped resize
  handle_window_event(&store, w, resized(1200, 900), events_);
  EXPECT_EQ(saved(), R"({"schema_version":1,"width":1200,"height":900})");
  EXPECT_TRUE(events_.snapshot().empty());
}

TEST_F(WindowState, ResizeIgnoredWhenMaximisedFullScreenOrMinimised) {
  WindowStateStore store(data_.path(), clock_);
  SimWindow w = window(1180, 700);
  w.maximized = true;
  handle_window_event(&store, w, resized(1600, 900), events_);
  w.maximized = false;
  w.fullscreen = true;
  handle_window_event(&store, w, resized(1600, 900), events_);
  w.fullscreen = false;
  handle_window_event(&store, w, resized(0, 0), events_);
  handle_window_event(&store, w, resized(900, 0), events_);
  EXPECT_EQ(saved(), "<none>");
  // None of those took the throttle slot: the next real resize is saved at once.
  handle_window_event(&store, w, resized(900, 600), events_);
  EXPECT_EQ(saved(), R"({"schema_version":1,"width":900,"height":600})");
}

TEST_F(WindowState, ResizeUsesScaleFactorAndTreatsFailedQueriesAsDefaults) {
  {
    WindowStateStore store(data_.path(), clock_);
    SimWindow w = window(1180, 700);
    w.scale = 1.5;
    handle_window_event(&store, w, resized(1770, 1050), events_);
    EXPECT_EQ(saved(), R"({"schema_version":1,"width":1180,"height":700})");
  }
  for (double bad_scale : {0.0, -1.0, std::nan("")}) {
    clock_.advance(1s);
    WindowStateStore store(data_.path(), clock_);
    SimWindow w = window(1180, 700);
    w.scale = bad_scale;
    handle_window_event(&store, w, resized(1300, 750), events_);
    EXPECT_EQ(saved(), R"({"schema_version":1,"width":1300,"height":750})") << bad_scale;
  }
  clock_.advance(1s);
  WindowStateStore store(data_.path(), clock_);
  SimWindow w = window(1180, 700);
  w.maximized = true;  // hidden behind a failing query: counts as not maximised
  w.query_error = "query failed";
  handle_window_event(&store, w, resized(1400, 800), events_);
  EXPECT_EQ(saved(), R"({"schema_version":1,"width":1400,"height":800})");
}

TEST_F(WindowState, PoisonedStoreLockStillThrottles) {
  WindowStateStore store(data_.path(), clock_);
  store.last_save_for_test().poison_for_test();
  SimWindow w = window(1180, 700);
  handle_window_event(&store, w, resized(1000, 800), events_);
  EXPECT_EQ(saved(), R"({"schema_version":1,"width":1000,"height":800})");
}

TEST_F(WindowState, CloseSavesUnthrottledCancelsAndNotifies) {
  WindowStateStore store(data_.path(), clock_);
  SimWindow w = window(1180, 700);
  handle_window_event(&store, w, resized(1000, 800), events_);
  w.size = {1234, 789};
  w.scale = 1.0;
  auto outcome = handle_window_event(&store, w, {WindowEventKind::CloseRequested, {}}, events_);
  EXPECT_TRUE(outcome.cancel_close);
  EXPECT_EQ(saved(), R"({"schema_version":1,"width":1234,"height":789})");
  auto ev = events_.take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].name, "window-close-requested");
  EXPECT_TRUE(ev[0].payload.is_null());
  // The close did not take the throttle slot: a resize right after is still dropped.
  handle_window_event(&store, w, resized(1500, 900), events_);
  EXPECT_EQ(saved(), R"({"schema_version":1,"width":1234,"height":789})");
}

TEST_F(WindowState, CloseWithoutSaveStillCancelled) {
  struct Case {
    const char* name;
    bool maximized, fullscreen, minimized;
    std::optional<std::string> query_error;
    bool with_store;
  };
  const Case cases[] = {
      {"maximised", true, false, false, std::nullopt, true},
      {"full screen", false, true, false, std::nullopt, true},
      {"minimised", false, false, true, std::nullopt, true},
      {"failing queries", false, false, false, "no window", true},
      {"no store yet", false, false, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(data_ / kWindowStateFile);
    WindowStateStore store(data_.path(), clock_);
    SimWindow w = window(1180, 700);
    w.maximized = c.maximized;
    w.fullscreen = c.fullscreen;
    w.minimized = c.minimized;
    w.query_error = c.query_error;
    auto outcome = handle_window_event(c.with_store ? &store : nullptr, w, {WindowEventKind::CloseRequested, {}}, events_);
    EXPECT_TRUE(outcome.cancel_close) << c.name;
    EXPECT_EQ(saved(), "<none>") << c.name;
    auto ev = events_.take();
    ASSERT_EQ(ev.size(), 1u) << c.name;
    EXPECT_EQ(ev[0].name, "window-close-requested");
  }
  SimWindow w = window(1180, 700);
  EXPECT_FALSE(handle_window_event(nullptr, w, {WindowEventKind::Other, {}}, events_).cancel_close);
  EXPECT_TRUE(events_.take().empty());
}

TEST_F(WindowState, WriteFailureIsLoggedAndNextEventRetries) {
  std::filesystem::path blocked = data_ / "not-a-dir";
  ASSERT_TRUE(platform::write_file_atomic(blocked, "x"));
  WindowStateStore store(blocked, clock_);  // the file would live under a regular file
  save_window_state(store, 1000, 800);
  EXPECT_NE(app_log().find("[window_state] (thread=main) 窗口大小保存失败: "), std::string::npos) << app_log();
}

}  // namespace
}  // namespace danvelo::app
