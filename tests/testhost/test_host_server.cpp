#include "host_core.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>

#include <future>
#include <thread>

#include "clipboard/clipboard_sync.h"
#include "diagnostics/log.h"
#include "pairing/flash_setting.h"
#include "platform/sim/sim_file_dialogs.h"
#include "platform/sim/sim_platform.h"
#include "support/temp_dir.h"
#include "transfer/transfer_cache.h"

namespace danvelo::testhost {
namespace {
namespace json = base::json;

const unsigned char kNoBytes[] = {0};

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    sim_ = platform::sim::install_sim_platform();
    sim_.env->set("CHRONIK_DIR", (dir_.path() / "logs").string());
    for (const auto& [k, v] : session_env_) sim_.env->set(k, v);
    sim_.folders->roaming_ = dir_.path() / "roaming";
    diagnostics::reset_logging_for_test();
    // The switches remember the first data folder they were restored from: this test's own.
    pairing::reset_flash_setting_for_test();
    clipboard::reset_clipboard_state_for_test();
    core_ = std::make_unique<HostCore>(HostOptions{.token = std::string(48, 'a')}, std::span<const commands::EmbeddedAsset>{});
    ASSERT_TRUE(core_->start());
    port_ = static_cast<uint16_t>(std::stoi(core_->url().substr(core_->url().rfind(':') + 1)));
    exit_code_ = std::async(std::launch::async, [this] { return core_->run(); });
  }
  void TearDown() override {
    core_->stop(0);
    exit_code_.wait();
    core_.reset();
    diagnostics::reset_logging_for_test();
    platform::reset();
  }

  httplib::Result post(const std::string& path, const std::string& body, httplib::Headers headers = {},
                       const std::string& type = "application/json") {
    httplib::Client client("127.0.0.1", port_);
    return client.Post(path.c_str(), headers, body, type.c_str());
  }
  httplib::Headers bearer(const std::string& token = std::string(48, 'a')) { return {{"Authorization", "Bearer " + token}}; }
  json::Value invoke(const std::string& name, const std::string& body = "{}") {
    auto res = post("/invoke/" + name, body, bearer());
    EXPECT_TRUE(res);
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200) << res->body;
    return json::parse_strict(res->body).value();
  }

  std::vector<std::pair<std::string, std::string>> session_env_;
  testing::TempDir dir_;
  platform::sim::SimPlatform sim_;
  std::unique_ptr<HostCore> core_;
  uint16_t port_ = 0;
  std::future<int> exit_code_;
};

TEST_F(HostTest, RefusesOtherHostsAndWrongTokens) {
  struct Case {
    httplib::Headers headers;
    int status;
  };
  std::string host = "127.0.0.1:" + std::to_string(port_);
  const Case cases[] = {
      {{{"Host", host}}, 401},
      {{{"Host", host}, {"Authorization", "Bearer " + std::string(48, 'b')}}, 401},
      {{{"Host", host}, {"Authorization", "Bearer " + std::string(47, 'a')}}, 401},
      {{{"Host", host}, {"Authorization", "Bearer " + std::string(49, 'a')}}, 401},
      {{{"Host", host}, {"Authorization", "bearer " + std::string(48, 'a')}}, 401},
      {{{"Host", host}, {"Authorization", std::string(48, 'a')}}, 401},
      {{{"Host", "localhost:" + std::to_string(port_)}, {"Authorization", "Bearer " + std::string(48, 'a')}}, 403},
      {{{"Host", "127.0.0.1"}, {"Authorization", "Bearer " + std::string(48, 'a')}}, 403},
      {{{"Host", "evil.example:" + std::to_string(port_)}, {"Authorization", "Bearer " + std::string(48, 'a')}}, 403},
      {{{"Host", host}, {"Authorization", "Bearer " + std::string(48, 'a')}}, 200},
  };
  for (const auto& c : cases) {
    auto res = post("/invoke/get_desktop_language", "{}", c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.headers.begin()->second;
  }
  httplib::Client client("127.0.0.1", port_);
  EXPECT_EQ(client.Get("/events?token=wrong")->status, 401);
  EXPECT_EQ(client.Get("/", {{"Host", "localhost"}})->status, 403);
  EXPECT_EQ(post("/test/shell-event/window-close-requested", "null")->status, 401);
  EXPECT_EQ(post("/test/pointer-handoff", R"({"sessionId":"s","epoch":1})")->status, 401);
  EXPECT_EQ(client.Get("/test/transport-status")->status, 401);
  // Without --network the host runs no transport.
  EXPECT_EQ(post("/test/pointer-handoff", R"({"sessionId":"s","epoch":1})", bearer())->status, 409);
  EXPECT_EQ(client.Get("/test/transport-status", bearer())->status, 409);
  EXPECT_TRUE(token_matches("abc", "abc"));
  EXPECT_FALSE(token_matches("", ""));
  EXPECT_EQ(new_token().size(), 48u);
  EXPECT_NE(new_token(), new_token());
}

TEST_F(HostTest, InvokesCommandsOnTheCore) {
  EXPECT_EQ(json::dump_compact(invoke("Get_desktop_language")), R"({"error":"Command Get_desktop_language not found"})");
  EXPECT_EQ(json::dump_compact(invoke("get_desktop_language%20")), R"({"error":"Command get_desktop_language  not found"})");
  EXPECT_EQ(json::dump_compact(invoke("set_desktop_language", R"({"lang":"en"})")), R"({"result":null})");
  EXPECT_EQ(json::dump_compact(invoke("get_desktop_language")), R"({"result":"en"})");
  EXPECT_EQ(invoke("permission_status").at("result").at("captureReady"), true);
  EXPECT_EQ(json::dump_compact(invoke("set_disallow_flash", R"({"enabled":false})")), R"({"result":null})");
  EXPECT_TRUE(invoke("device_identity").at("result").at("deviceId").get<std::string>().starts_with("kv-"));
  auto bytes = post("/invoke/set_desktop_language", "\x01\x02", bearer(), "application/octet-stream");
  EXPECT_EQ(json::parse_strict(bytes->body).value().at("error"),
            "invalid args `lang` for command `set_desktop_language`: command set_desktop_language expected a value for key lang but the IPC "
            "call used a bytes payload");
  auto bad = post("/invoke/get_desktop_language", "{\"a\":1,\"a\":2}", bearer());
  EXPECT_EQ(bad->status, 400);
  EXPECT_TRUE(json::parse_strict(bad->body).value().at("error").get<std::string>().starts_with("invalid JSON arguments: "));
  httplib::Client client("127.0.0.1", port_);
  EXPECT_EQ(client.Get("/index.html")->status, 404) << "no assets in this host";
}

// Started in a Wayland session: capture and injection are reported unsupported, sharing and
// control are refused, the rest of the host works.
class WaylandHostTest : public HostTest {
 protected:
  WaylandHostTest() { session_env_ = {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "wayland-0"}}; }
};

TEST_F(WaylandHostTest, ReportsTheSessionAndKeepsSharingOff) {
  auto perm = invoke("permission_status").at("result");
  EXPECT_EQ(perm.at("captureReady"), false);
  EXPECT_EQ(perm.at("injectionReady"), false);
  EXPECT_EQ(perm.at("unsupportedSession"), "wayland");
  auto runtime = invoke("runtime_status").at("result");
  EXPECT_EQ(runtime.at("displaySession"), "wayland");
  for (const auto& c : runtime.at("capabilities"))
    if (c.at("id") == "input-capture" || c.at("id") == "input-injection") {
      EXPECT_EQ(c.at("state"), "unsupported");
      EXPECT_NE(c.at("detail").get<std::string>().find("GNOME on Xorg"), std::string::npos);
    }
  EXPECT_EQ(invoke("start_input_capture").at("error"), "ERR_PERMISSION_INPUT_MONITORING");
  // The clipboard and identity still answer.
  EXPECT_TRUE(invoke("get_clipboard_sync").contains("result"));
  EXPECT_TRUE(invoke("device_identity").at("result").at("deviceId").get<std::string>().starts_with("kv-"));
  EXPECT_EQ(json::dump_compact(invoke("set_desktop_language", R"({"lang":"en"})")), R"({"result":null})");
}

// The sim dialogs answer what the test scripted through the bridge, in order, per kind; an
// unscripted dialog cancels.
TEST_F(HostTest, ScriptsFileDialogAnswers) {
  platform::sim::install_sim_file_dialogs();
  EXPECT_EQ(post("/test/dialog-answer/open_files", R"(["/a b/one.txt","/two"])", {})->status, 401);
  EXPECT_EQ(post("/test/dialog-answer/open_files", R"(["/a b/one.txt","/two"])", bearer())->body, R"({"result":null})");
  EXPECT_EQ(post("/test/dialog-answer/pick_folder", R"("/downloads")", bearer())->body, R"({"result":null})");
  EXPECT_EQ(post("/test/dialog-answer/pick_folder", "null", bearer())->body, R"({"result":null})");
  EXPECT_EQ(post("/test/dialog-answer/sideways", "null", bearer())->status, 404);
  EXPECT_EQ(post("/test/dialog-answer/open_files", "{}", bearer())->status, 400);

  EXPECT_EQ(json::dump_compact(invoke("set_desktop_language", R"({"lang":"zh"})")), R"({"result":null})");
  EXPECT_EQ(json::dump_compact(invoke("pick_transfer_files")), R"({"result":["/a b/one.txt","/two"]})");
  EXPECT_EQ(json::dump_compact(invoke("pick_transfer_files")), R"({"result":[]})");
  EXPECT_EQ(json::dump_compact(invoke("set_desktop_language", R"({"lang":"en"})")), R"({"result":null})");
  EXPECT_EQ(json::dump_compact(invoke("pick_download_directory")), R"({"result":"/downloads"})");
  EXPECT_EQ(json::dump_compact(invoke("pick_download_directory")), R"({"result":null})");

  httplib::Client client("127.0.0.1", port_);
  auto shown = client.Get("/test/dialog-requests", bearer());
  ASSERT_TRUE(shown);
  EXPECT_EQ(json::parse_strict(shown->body).value().at("result"),
            json::parse_strict(R"([{"kind":"open_files","title":"选择要上传并共享的文件","suggestedName":""},)"
                               R"({"kind":"open_files","title":"选择要上传并共享的文件","suggestedName":""},)"
                               R"({"kind":"pick_folder","title":"Select download folder","suggestedName":""},)"
                               R"({"kind":"pick_folder","title":"Select download folder","suggestedName":""}])")
                .value());
  platform::install_file_dialogs(nullptr);
}

TEST_F(HostTest, OpensTheTransferCacheAtStart) {
  auto cache = core_->services().find<transfer::TransferCache>();
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->cache_dir, dir_.path() / "roaming" / "com.quellworks.danvelo" / "transfers" / "cache");
  // Through the bridge as well (which also lets the listener start before the teardown stops it).
  json::Value args = {{"paths", {cache->manifest_path.string()}}};
  EXPECT_EQ(invoke("inspect_transfer_paths", json::dump_compact(args)).at("result").at(0).at("is_file"), true);
}

TEST_F(HostTest, StreamsEventsInOrder) {
  // The stream may subscribe in the middle of one round of three events; a whole round, back to back, counts.
  const std::string round = "event: sharing-status-changed\ndata: {\"n\":1}\n\n"
                            "event: transfer-peer-file-refreshed\ndata: null\n\n"
                            "event: sharing-status-changed\ndata: {\"n\":2}\n\n";
  auto in_order = [&round](const std::string& text) { return text.find(round) != std::string::npos; };
  std::promise<std::string> got;
  std::thread reader([&] {
    httplib::Client client("127.0.0.1", port_);
    std::string text;
    bool done = false;
    client.Get(("/events?token=" + std::string(48, 'a')).c_str(), [&](const char* data, size_t n) {
      text.append(data, n);
      if (!done && in_order(text)) {
        done = true;
        got.set_value(text);
        return false;
      }
      return true;
    });
    if (!done) got.set_value(text);
  });
  // Emit from another thread until the stream has subscribed and the events arrive.
  auto future = got.get_future();
  for (int i = 0; i < 100 && future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; ++i) {
    std::thread([&] {
      core_->events().emit("sharing-status-changed", json::Value{{"n", 1}});
      core_->events().emit("transfer-peer-file-refreshed", nullptr);
      core_->events().emit("sharing-status-changed", json::Value{{"n", 2}});
    }).join();
  }
  std::string text = future.get();
  reader.join();
  EXPECT_TRUE(text.starts_with(": connected\n\n"));
  EXPECT_TRUE(in_order(text)) << text;

  auto raised = post("/test/shell-event/window-close-requested", "null", bearer());
  EXPECT_EQ(raised->body, R"({"result":null})");
  EXPECT_EQ(post("/test/shell-event/bad%20name", "null", bearer())->body, R"({"error":"event not queued: bad name"})");
}

TEST_F(HostTest, ExitAppEndsTheLoop) {
  EXPECT_EQ(json::dump_compact(invoke("exit_app")), R"({"result":null})");
  ASSERT_EQ(exit_code_.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(exit_code_.get(), 0);
  exit_code_ = std::async(std::launch::deferred, [] { return 0; });
}

// A host stopped right after its start, before its bridge thread has begun listening, still
// comes down.
TEST(HostTeardown, StopsBeforeTheBridgeListens) {
  ASSERT_GE(sodium_init(), 0);
  testing::TempDir dir;
  auto sim = platform::sim::install_sim_platform();
  sim.env->set("CHRONIK_DIR", (dir.path() / "logs").string());
  sim.folders->roaming_ = dir.path() / "roaming";
  diagnostics::reset_logging_for_test();
  for (int i = 0; i < 20; ++i) {
    auto core = std::make_unique<HostCore>(HostOptions{}, std::span<const commands::EmbeddedAsset>{});
    ASSERT_TRUE(core->start());
    auto gone = std::async(std::launch::async, [&core] { core.reset(); });
    ASSERT_EQ(gone.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "teardown hangs";
  }
  diagnostics::reset_logging_for_test();
  platform::reset();
}

}  // namespace
}  // namespace danvelo::testhost
