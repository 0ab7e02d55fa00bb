// The pairing rows: endpoint resolution through discovery, the pairing service's answers and
// the front end's error codes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <thread>

#include "commands/command_catalogue.h"
#include "commands/dispatcher.h"
#include "diagnostics/log.h"
#include "discovery/discovery_service.h"
#include "identity/identity_store.h"
#include "pairing/flash_setting.h"
#include "pairing/pairing_listener.h"
#include "pairing/pairing_status.h"
#include "platform/files.h"
#include "platform/sim/sim_key_protection.h"
#include "platform/sim/sim_platform.h"
#include "platform/tcp.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"

namespace danvelo::commands {
namespace {
using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace json = base::json;

class PairingRows : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = platform::sim::install_sim_platform();
    sim_.env->set("CHRONIK_DIR", (dir_.path() / "logs").string());
    diagnostics::reset_logging_for_test();
    pairing::reset_flash_setting_for_test();
    // Discovery without a responder: nothing is announced, the cache is filled by the test.
    discovery::DiscoveryEnvironment env;
    env.create_responder = [](const net::mdns::ResponderOptions&) -> base::Result<std::shared_ptr<net::mdns::Responder>> {
      return base::fail("no responder");
    };
    env.interface_addresses = []() -> base::Result<std::vector<asio::ip::address>> { return std::vector<asio::ip::address>{}; };
    discovery_ = discovery::start_discovery("Alpha", "kv-" + std::string(64, 'a'), "123456789", false, &app_, env);
    ASSERT_TRUE(services_.manage(discovery_));

    auto loaded = identity::load_or_create_identity(dir_.path() / "a", protection_);
    ASSERT_TRUE(loaded);
    identity_ = std::make_shared<identity::IdentityStore>(*loaded);
  }
  void TearDown() override {
    // Every thread that holds a service ends before the test's objects go; the registry keeps
    // one more reference to this device's service.
    for (auto [service, others] : {std::pair{&pairing_, 2}, std::pair{&peer_, 1}}) {
      if (!*service) continue;
      (*service)->listener_stop = true;
      EXPECT_TRUE(wait_until([&] { return service->use_count() == others; }));
      service->reset();
    }
    discovery_->shutdown();
    pairing::reset_flash_setting_for_test();
    diagnostics::reset_logging_for_test();
    platform::reset();
  }
  template <class F>
  static bool wait_until(F&& done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;  // as soon as seen: a later look may find it passed
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }
  // This device's pairing service; its endpoints must carry `peer_port`.
  void start_pairing(uint16_t peer_port = pairing::kPairingPort) {
    pairing::PairingServiceOptions options;
    options.listen_port = 0;
    options.peer_port = peer_port;
    pairing_ = pairing::start_pairing_listener(dir_.path() / "a", identity_, &app_, options);
    ASSERT_TRUE(services_.manage(pairing_));
  }
  void put_device(std::vector<std::string> addresses, bool pairing_ready = true,
                  std::optional<std::string> device_id = "kv-" + std::string(64, 'e')) {
    discovery::DiscoveredDevice d;
    d.device_id = std::move(device_id);
    d.id = "disc-peer";
    d.name = "Peer";
    d.addresses = std::move(addresses);
    d.address = d.addresses.empty() ? "" : d.addresses.front();
    d.pairing_ready = pairing_ready;
    discovery_->state()->lock_ignoring_poison()->devices[d.id] = d;
  }
  Answer call(std::string name, std::string_view args) {
    std::vector<Answer> answers;
    dispatcher_.invoke(Call{std::move(name), json::parse_strict(args).value(), nullptr}, [&](Answer a) { answers.push_back(std::move(a)); });
    EXPECT_EQ(answers.size(), 1u);
    return answers.empty() ? Answer::failure("no answer") : answers.front();
  }
  std::string log() { return platform::read_file(dir_.path() / "logs" / "app" / "app.log").value_or(""); }

  testing::TempDir dir_, peer_dir_;
  platform::sim::SimPlatform sim_;
  platform::sim::SimKeyProtection protection_;
  testing::RecordingApp app_, peer_app_;
  ServiceRegistry services_;
  Catalogue catalogue_ = build_command_catalogue();
  asio::io_context io_;
  Dispatcher dispatcher_{catalogue_, app_, services_, io_.get_executor()};
  std::shared_ptr<discovery::DiscoveryService> discovery_;
  std::shared_ptr<identity::IdentityStore> identity_;
  pairing::PairingServiceHandle pairing_, peer_;
};

TEST_F(PairingRows, StatusAndDeviceCode) {
  EXPECT_EQ(call("pairing_status", "{}").error_text(),
            "state not managed for field `pairing` on command `pairing_status`. You must call `.manage()` before using this command");
  start_pairing();
  EXPECT_EQ(call("get_device_code", "{}").value, identity::device_identity_summary(*identity_)->device_code);
  const Answer status = call("pairing_status", "{}");
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.value["sessions"], json::Value::array());
  EXPECT_EQ(status.value["listenerReady"], pairing_->listener_ready.load());
  EXPECT_EQ(call("confirm_pairing", R"({"sessionId":"pair-nope"})").error_text(), "ERR_PAIRING_FAILED");
  EXPECT_EQ(call("reject_pairing", R"({"sessionId":"pair-nope"})").error_text(), "ERR_PAIRING_FAILED");
  EXPECT_THAT(log(), HasSubstr("confirm failed session=pair-nope error=ERR_PAIRING_PROTOCOL: 未找到配对会话"));
}

TEST_F(PairingRows, StartResolvesTheAnnouncedEndpoints) {
  start_pairing();
  EXPECT_EQ(call("start_pairing", R"({"discoveryId":"disc-peer"})").error_text(), "ERR_DISCOVERY_DEVICE_OFFLINE");
  put_device({"192.168.1.5:24816"}, false);
  EXPECT_EQ(call("start_pairing", R"({"discoveryId":"disc-peer","pairingCode":null})").error_text(),
            "ERR_DISCOVERY_PAIRING_NOT_READY");
  // A target that announces no device id cannot be proven, so it is not offered.
  put_device({"192.168.1.5:24816"}, true, std::nullopt);
  EXPECT_EQ(call("start_pairing", R"({"discoveryId":"disc-peer"})").error_text(), "ERR_DISCOVERY_DEVICE_ID_MISSING");

  put_device({"[fe80::1]:24816"});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call("start_pairing", R"({"discoveryId":"disc-peer"})").error_text(), "ERR_DISCOVERY_NO_IPV4");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);

  // An endpoint outside the pairing port is refused by the pairing service: no session, no connection.
  put_device({"[fe80::1]:24816", "192.168.1.5:24817"});
  EXPECT_EQ(call("start_pairing", R"({"discoveryId":"disc-peer"})").error_text(), "ERR_PAIRING_FAILED");
  EXPECT_TRUE(pairing::pairing_status_snapshot(*pairing_).sessions.empty());
  const std::string text = log();
  EXPECT_THAT(text, HasSubstr("start requested discovery_id=disc-peer has_code=false"));
  EXPECT_THAT(text, HasSubstr("start rejected discovery_id=disc-peer error=ERR_DISCOVERY_NO_IPV4"));
  EXPECT_THAT(text, HasSubstr("endpoints resolved discovery_id=disc-peer endpoints=192.168.1.5:24817"));
  EXPECT_THAT(text, HasSubstr("start failed error=ERR_PAIRING_PROTOCOL: 只允许连接局域网配对端点"));
}

TEST_F(PairingRows, StartPairsWithTheResolvedPeer) {
  // The peer listens on a free loopback port with its own identity and store.
  auto peer_identity = identity::load_or_create_identity(peer_dir_.path(), protection_);
  ASSERT_TRUE(peer_identity);
  pairing::PairingServiceOptions options;
  options.listen_port = 0;
  peer_ = pairing::start_pairing_listener(peer_dir_.path(), std::make_shared<identity::IdentityStore>(*peer_identity), &peer_app_,
                                          options);
  ASSERT_TRUE(peer_->listener_ready);
  const uint16_t port = peer_->bound_port;
  start_pairing(port);

  const std::string peer_id = identity::device_identity_summary(*peer_identity)->device_id;
  put_device({"[fe80::1]:" + std::to_string(port)}, true, peer_id);
  // The IPv4 address comes once the command is resolving, well inside its wait for one.
  std::thread late([&] {
    (void)wait_until([&] { return log().find("start requested discovery_id=disc-peer has_code=true") != std::string::npos; });
    put_device({"127.0.0.1:" + std::to_string(port), "[fe80::1]:" + std::to_string(port)}, true, peer_id);
  });
  const Answer started = call("start_pairing", R"({"discoveryId":"disc-peer","pairingCode":"123 456 789"})");
  late.join();
  ASSERT_TRUE(started.ok) << started.error_text();
  ASSERT_EQ(started.value["sessions"].size(), 1u);
  EXPECT_EQ(started.value["sessions"][0]["direction"], "outgoing");
  EXPECT_EQ(started.value["sessions"][0]["discoveryId"], "disc-peer");
  EXPECT_EQ(call("start_pairing", R"({"discoveryId":"disc-peer"})").error_text(), "ERR_PAIRING_FAILED");  // already in progress
  // Flash connect is off until the user allows it: the peer refuses the code.
  ASSERT_TRUE(wait_until([&] {
    auto s = pairing::pairing_status_snapshot(*pairing_).sessions;
    return s.size() == 1 && s[0].state == pairing::PairingSessionState::Rejected;
  }));
  EXPECT_EQ(pairing::pairing_status_snapshot(*pairing_).sessions[0].error_code, "flash_connect_disallowed");
  EXPECT_THAT(log(), HasSubstr("start requested discovery_id=disc-peer has_code=true"));
}

}  // namespace
}  // namespace danvelo::commands
