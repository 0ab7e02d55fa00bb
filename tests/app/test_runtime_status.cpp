#include "app/runtime_status.h"

#include <gtest/gtest.h>

#include "platform/sim/sim_platform.h"
#include "support/recording_app.h"

namespace danvelo::app {
namespace {
namespace json = base::json;

class RuntimeStatusTest : public ::testing::Test {
 protected:
  void SetUp() override { sim_ = platform::sim::install_sim_platform(); }
  void TearDown() override { platform::reset(); }
  platform::sim::SimPlatform sim_;
};

TEST_F(RuntimeStatusTest, DeviceNameRule) {
  EXPECT_EQ(build_runtime_status().device_name, "This device");
  sim_.env->set("HOSTNAME", "pc-7");
  EXPECT_EQ(build_runtime_status().device_name, "pc-7");
  sim_.env->set("COMPUTERNAME", "");
  EXPECT_EQ(build_runtime_status().device_name, "");  // used unchanged
  sim_.env->set("COMPUTERNAME", "\xFF");
  EXPECT_EQ(build_runtime_status().device_name, "pc-7");
}

TEST_F(RuntimeStatusTest, JsonShape) {
  sim_.env->set("COMPUTERNAME", "desk");
  json::Value v = to_json(build_runtime_status());
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"deviceName", "platform", "appVersion", "captureBackend", "injectionBackend", "capabilities",
                                            "displaySession", "nativeRuntime", "isDebug"}));
  EXPECT_EQ(v["displaySession"], "x11");
  EXPECT_EQ(v["platform"], "linux");
  EXPECT_EQ(v["appVersion"], "2.10.1");
  ASSERT_EQ(v["capabilities"].size(), 8u);
  std::vector<std::string> ids;
  for (const auto& c : v["capabilities"]) {
    ids.push_back(c["id"]);
    EXPECT_EQ(c["state"], ids.back() == "clipboard-sync" ? "planned" : "available");
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"native-runtime", "input-injection", "input-capture", "device-identity", "network-discovery",
                                           "trusted-pairing", "encrypted-input-transport", "clipboard-sync"}));
  EXPECT_EQ(json::dump_compact(v["capabilities"][0]).substr(0, 25), R"({"id":"native-runtime","l)");
}

// A Wayland session is told by either variable; capture and injection are then unsupported.
TEST_F(RuntimeStatusTest, WaylandSessionRule) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    bool wayland;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{{"XDG_SESSION_TYPE", "x11"}}, false},
      {{{"XDG_SESSION_TYPE", "tty"}}, false},
      {{{"XDG_SESSION_TYPE", "wayland"}}, true},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, true},
      {{{"WAYLAND_DISPLAY", ""}}, false},
      {{{"XDG_SESSION_TYPE", "x11"}, {"WAYLAND_DISPLAY", "wayland-0"}}, true},
  };
  for (const auto& c : cases) {
    sim_ = platform::sim::install_sim_platform();
    for (const auto& [k, v] : c.env) sim_.env->set(k, v);
    SCOPED_TRACE(c.env.empty() ? std::string("none") : c.env[0].first + "=" + c.env[0].second);
    auto r = build_runtime_status();
    EXPECT_EQ(r.display_session, c.wayland ? "wayland" : "x11");
    for (const auto& cap : r.capabilities)
      if (cap.id == "input-capture" || cap.id == "input-injection") {
        EXPECT_EQ(cap.state, c.wayland ? "unsupported" : "available") << cap.id;
      }
    testing::RecordingApp app;
    auto state = init_permission_state(&app);
    auto p = refresh_permission_status(*state);
    EXPECT_EQ(p.capture_ready, !c.wayland);
    EXPECT_EQ(p.injection_ready, !c.wayland);
    EXPECT_EQ(p.unsupported_session, c.wayland ? "wayland" : "");
    EXPECT_EQ(static_cast<bool>(require_input_monitoring(*state)), !c.wayland);
  }
}

TEST(PermissionStatusTest, FirstRefreshEmitsLaterOnesOnlyOnChange) {
  testing::RecordingApp app;
  auto state = init_permission_state(&app);
  EXPECT_EQ(app.emitter.count("permission-status-changed"), 1u);
  auto s = refresh_permission_status(*state);
  EXPECT_EQ(app.emitter.count("permission-status-changed"), 1u);
  EXPECT_TRUE(s.capture_ready);
  EXPECT_TRUE(require_input_monitoring(*state));
  json::Value v = to_json(s);
  v["lastCheckedMillis"] = 0;
  EXPECT_EQ(json::dump_compact(v),
            R"({"supported":false,"inputMonitoring":{"state":"not_applicable","detail":"当前平台不需要此权限"},)"
            R"("postEvent":{"state":"not_applicable","detail":"当前平台不需要此权限"},)"
            R"("accessibility":{"state":"not_applicable","detail":"当前平台不需要此权限"},)"
            R"("captureReady":true,"injectionReady":true,"unsupportedSession":null,"lastCheckedMillis":0})");
  EXPECT_EQ(app.emitter.events()[0].second["inputMonitoring"], v["inputMonitoring"]);
}

TEST(PermissionStatusTest, PoisonedSlotReportsDeniedForever) {
  testing::RecordingApp app;
  auto state = init_permission_state(&app);
  state->slot_for_test().poison_for_test();
  auto s = refresh_permission_status(*state);
  EXPECT_FALSE(s.capture_ready);
  EXPECT_FALSE(s.injection_ready);
  EXPECT_EQ(s.accessibility.state, PermissionState::Denied);
  EXPECT_EQ(s.post_event.detail, "尚未授权；可打开系统设置手动允许");
  EXPECT_EQ(require_input_monitoring(*state).error(), "ERR_PERMISSION_INPUT_MONITORING");
  EXPECT_EQ(app.emitter.count("permission-status-changed"), 1u);
}

}  // namespace
}  // namespace danvelo::app
