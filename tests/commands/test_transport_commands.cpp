// The transport rows and the trust row that ends sessions: endpoint resolution through discovery
// and the bare error codes, disconnect of live and connecting sessions, input without a session
// or lease, and a deleted trusted device closing its sessions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <fmt/format.h>

#include "base/async_pool.h"
#include "commands/command_catalogue.h"
#include "commands/dispatcher.h"
#include "control/control_clock.h"
#include "diagnostics/log.h"
#include "identity/device_id.h"
#include "identity/identity_store.h"
#include "discovery/discovery_service.h"
#include "net/quic/sim_quic.h"
#include "pairing/pairing_service.h"
#include "pairing/trusted_store.h"
#include "placement/placement_service.h"
#include "platform/files.h"
#include "platform/sim/sim_key_protection.h"
#include "platform/sim/sim_platform.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"
#include "transport/session_lifecycle.h"
#include "transport/transport_service.h"
#include "transport/transport_status.h"

namespace danvelo::commands {
namespace {
using ::testing::HasSubstr;
namespace json = base::json;

class TransportRows : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = platform::sim::install_sim_platform();
    sim_.env->set("CHRONIK_DIR", (dir_.path() / "logs").string());
    diagnostics::reset_logging_for_test();
    control::set_control_clock_for_test(clock_);
    discovery::DiscoveryEnvironment env;
    env.create_responder = [](const net::mdns::ResponderOptions&) -> base::Result<std::shared_ptr<net::mdns::Responder>> {
      return base::fail("no responder");
    };
    env.interface_addresses = []() -> base::Result<std::vector<asio::ip::address>> { return std::vector<asio::ip::address>{}; };
    discovery_ = discovery::start_discovery("Alpha", "kv-" + std::string(64, 'a'), "123456789", false, &app_, env);
    ASSERT_TRUE(services_.manage(discovery_));
    store_ = *pairing::load_trusted_store(dir_.path());
    pairing::PairingServiceOptions popts;
    pairing_ = std::make_shared<pairing::PairingService>(&app_, nullptr, store_, "123456789", popts);
    ASSERT_TRUE(services_.manage(pairing_));
  }
  void TearDown() override {
    if (transport_) transport::shutdown_transport_endpoint(*transport_);
    discovery_->shutdown();
    control::set_control_clock_for_test(nullptr);
    diagnostics::reset_logging_for_test();
    platform::reset();
  }
  // A started transport on the twin (manual time: a dial to nobody never gives up here).
  transport::TransportServiceHandle start_on_twin(std::shared_ptr<identity::IdentityStore> identity,
                                                  pairing::PairingServiceHandle pairing) {
    transport::TransportServiceOptions options;
    options.port = 0;
    options.clock = &clock_->clock();
    options.endpoint_factory = [this](const base::Executor& ex, const net::quic::EndpointConfig& c) {
      return net::quic::sim_endpoint(ex, c, net_);
    };
    options.hooks.status_ticker = [](transport::TransportServiceHandle) {};
    transport::install_session_lifecycle(options.hooks);
    auto service = transport::start_transport_service(rt_.executor(), &app_, std::move(identity), std::move(pairing), std::move(options));
    for (int i = 0; i < 2000 && !transport::build_transport_status(*service).endpoint_ready; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return service;
  }
  void start_transport(std::shared_ptr<identity::IdentityStore> identity = nullptr) {
    transport_ = start_on_twin(std::move(identity), pairing_);
    ASSERT_TRUE(services_.manage(transport_));
  }
  void put_device(std::vector<std::string> addresses, std::string address,
                  std::optional<std::string> device_id = "kv-" + std::string(64, 'd')) {
    discovery::DiscoveredDevice d;
    d.id = "disc-peer-0123";
    d.name = "Peer";
    d.device_id = std::move(device_id);
    d.addresses = std::move(addresses);
    d.address = std::move(address);
    discovery_->state()->lock_ignoring_poison()->devices[d.id] = d;
  }
  Answer call(std::string name, std::string_view args) {
    std::promise<Answer> answer;
    auto got = answer.get_future();
    dispatcher_.invoke(Call{std::move(name), json::parse_strict(args).value(), nullptr},
                       [&](Answer a) { answer.set_value(std::move(a)); });
    return got.get();
  }
  std::string log() { return platform::read_file(dir_.path() / "logs" / "app" / "app.log").value_or(""); }
  transport::TransportSession& put(const std::string& id, transport::TransportSessionState state, std::string device = "") {
    transport::TransportSession s;
    s.session_id = id;
    s.state = state;
    s.remote_address = "192.168.1.20:24816";
    if (!device.empty()) s.remote_device_id = device;
    auto table = transport_->sessions.lock();
    return (*table)->insert_or_assign(id, s).first->second;
  }
  transport::TransportSession record(const std::string& id) { return (*transport_->sessions.lock())->at(id); }

  testing::TempDir dir_;
  platform::sim::SimPlatform sim_;
  testing::RecordingApp app_;
  ServiceRegistry services_;
  // The twin's network reads this clock from runtime threads: both outlive the runtime.
  std::shared_ptr<control::ManualControlClock> clock_ = std::make_shared<control::ManualControlClock>();
  std::shared_ptr<net::quic::SimNetwork> net_ = std::make_shared<net::quic::SimNetwork>(&clock_->clock());
  base::Runtime rt_{2};
  Catalogue catalogue_ = build_command_catalogue();
  Dispatcher dispatcher_{catalogue_, app_, services_, rt_.executor()};
  std::shared_ptr<discovery::DiscoveryService> discovery_;
  std::shared_ptr<pairing::TrustedDeviceStore> store_;
  pairing::PairingServiceHandle pairing_;
  transport::TransportServiceHandle transport_;
};

TEST_F(TransportRows, ConnectResolvesTheEndpointAndAnswersBareCodes) {
  start_transport();
  EXPECT_EQ(call("connect_transport", R"({"discoveryId":"disc-peer-0123"})").error_text(), "ERR_DISCOVERY_DEVICE_OFFLINE");
  EXPECT_THAT(log(), HasSubstr("connect endpoint resolution failed discovery_id=disc-peer-0123 error=ERR_DISCOVERY_DEVICE_OFFLINE"));
  // Without the announced device id no session could prove it reached that device.
  put_device({"192.168.1.5:24816"}, "192.168.1.5:24816", std::nullopt);
  EXPECT_EQ(call("connect_transport", R"({"discoveryId":"disc-peer-0123"})").error_text(), "ERR_DISCOVERY_DEVICE_ID_MISSING");
  put_device({"8.8.8.8:24816"}, "8.8.8.8:24816");
  EXPECT_EQ(call("connect_transport", R"({"discoveryId":"disc-peer-0123"})").error_text(), "ERR_TRANSPORT_CONNECT_FAILED");
  EXPECT_THAT(log(), HasSubstr("connect initiation failed error=ERR_TRANSPORT_LAN_ONLY"));
  // Entries that are neither an address nor a socket address fall back to `address`.
  put_device({"peer.local", "not an address"}, "192.168.1.5:24816");
  const Answer connected = call("connect_transport", R"({"discoveryId":"disc-peer-0123"})");
  ASSERT_TRUE(connected.ok) << connected.error_text();
  EXPECT_THAT(log(), HasSubstr("connect endpoint resolved discovery_id=disc-peer-0123 endpoint=192.168.1.5:24816"));
  ASSERT_EQ(connected.value["sessions"].size(), 1u);
  EXPECT_EQ(connected.value["sessions"][0]["state"], "connecting");
  // Bracketed IPv6 socket addresses are taken as they are; every address is a candidate.
  put_device({"[fe80::1]:24816", "peer.local", "192.168.1.6:24816"}, "192.168.1.6:24816");
  const Answer reused = call("connect_transport", R"({"discoveryId":"disc-peer-0123"})");
  ASSERT_TRUE(reused.ok);
  EXPECT_EQ(reused.value["sessions"].size(), 1u) << "the outgoing session in progress is reused";
  EXPECT_THAT(log(), HasSubstr("connect endpoint resolved discovery_id=disc-peer-0123 endpoint=[fe80::1]:24816,192.168.1.6:24816"));

  // A service whose endpoint could not be bound.
  transport::shutdown_transport_endpoint(*transport_);
  for (int i = 0; i < 2000 && transport::build_transport_status(*transport_).endpoint_ready; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  *transport_->endpoint_error.lock().value() = "无法绑定 QUIC 端口 0.0.0.0:24816";
  put_device({"192.168.1.7:24816"}, "192.168.1.7:24816");
  discovery_->state()->lock_ignoring_poison()->devices["disc-peer-0123"].id = "disc-peer-0123";
  {
    auto table = transport_->sessions.lock();
    (*table)->clear();
  }
  EXPECT_EQ(call("connect_transport", R"({"discoveryId":"disc-peer-0123"})").error_text(), "ERR_TRANSPORT_SERVICE_UNAVAILABLE");
}

// Flash Connect on a placed computer that no announcement lists now (a Refresh found it away, it
// started again under a new discovery id) goes to the reconnection rule, which dials it at the
// addresses where it proved itself: the deliberate disconnect ends and the answer is the status.
// An id nothing is placed with stays offline.
TEST_F(TransportRows, ConnectReachesAPlacedComputerNoAnnouncementLists) {
  start_transport();
  auto placements = std::make_shared<placement::PlacementService>();
  placements->executor = rt_.executor();
  auto store = placement::load_placement_store(dir_.path());
  ASSERT_TRUE(store) << store.error();
  placements->store = *store;
  auto placed = placements->store->update([](placement::Placements& p) {
    p.slots[sharing::EdgeDirection::Right] = {placement::PlacedComputer{"b", "Bravo", "linux", "kv-peer", "disc-gone"}};
    p.disconnected.insert("kv-peer");
    return true;
  });
  ASSERT_TRUE(placed) << placed.error();
  ASSERT_TRUE(services_.manage(placements));
  EXPECT_EQ(call("connect_transport", R"({"discoveryId":"disc-other"})").error_text(), "ERR_DISCOVERY_DEVICE_OFFLINE");
  const Answer flashed = call("connect_transport", R"({"discoveryId":"disc-gone"})");
  ASSERT_TRUE(flashed.ok) << flashed.error_text();
  EXPECT_TRUE(flashed.value.contains("sessions"));
  EXPECT_FALSE(placement::is_disconnected(placements->store->snapshot(), "kv-peer"));
  EXPECT_THAT(log(), HasSubstr("connect through the reconnection rule discovery_id=disc-gone"));
}

// A caller that knows where the device proved itself dials that address alone, and only when the
// announcement lists it.
TEST_F(TransportRows, ConnectToOneAnnouncedAddress) {
  start_transport();
  put_device({"10.0.0.66:24816", "peer.local", "192.168.1.6:24816"}, "10.0.0.66:24816");
  for (const char* args : {R"({"discoveryId":"disc-peer-0123","address":"192.168.1.9:24816"})",
                           R"({"discoveryId":"disc-peer-0123","address":"192.168.1.9"})"})
    EXPECT_EQ(call("connect_transport", args).error_text(), "ERR_DISCOVERY_DEVICE_OFFLINE") << args;
  EXPECT_EQ(call("connect_transport", R"({"discoveryId":"disc-peer-0123","address":"peer.local"})").error_text(),
            "address must be an IP address or a socket address");
  EXPECT_TRUE(transport::collect_transport_sessions(*transport_).empty()) << "nothing was dialed";
  const Answer connected = call("connect_transport", R"({"discoveryId":"disc-peer-0123","address":"192.168.1.6:40000"})");
  ASSERT_TRUE(connected.ok) << connected.error_text();
  EXPECT_THAT(log(), HasSubstr("connect endpoint resolved discovery_id=disc-peer-0123 endpoint=192.168.1.6:24816\n"));
}

// A computer with its own key and trusted store.
struct Computer {
  testing::TempDir dir;
  std::shared_ptr<identity::IdentityStore> identity;
  std::shared_ptr<pairing::TrustedDeviceStore> store;
  Computer() {
    platform::sim::SimKeyProtection protection;
    identity = std::make_shared<identity::IdentityStore>(
        *identity::load_or_create_identity(dir.path(), protection, base::system_clock()));
    store = *pairing::load_trusted_store(dir.path());
  }
  pairing::PublicKeyBytes key() const { return identity::device_public_identity(*identity)->public_key; }
  std::string device_id() const { return identity::derive_device_id(key()).device_id; }
};

TEST_F(TransportRows, ConnectOnlyEndsWithTheAnnouncedDevice) {
  Computer a, b;
  ASSERT_TRUE(pairing::save_trusted_device(*store_, b.key(), "Bravo", 1));
  ASSERT_TRUE(pairing::save_trusted_device(*b.store, a.key(), "Alpha", 1));
  start_transport(a.identity);
  auto b_pairing = std::make_shared<pairing::PairingService>(&app_, b.identity, b.store, "123456789", pairing::PairingServiceOptions{});
  auto b_transport = start_on_twin(b.identity, b_pairing);
  const std::string to_b = "127.0.0.1:" + std::to_string((*b_transport->endpoint_slot.lock())->value().endpoint->local_port());
  auto session = [&]() -> std::optional<transport::TransportSession> {
    auto records = transport::collect_transport_sessions(*transport_);
    if (records.empty()) return std::nullopt;
    return records.front();
  };
  auto eventually = [](auto done) {
    for (int i = 0; i < 5000; ++i) {
      if (done()) return true;  // as soon as seen: a later look may find it passed
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  };
  // A trusted computer answers at the announced address, but the announcement named another device.
  put_device({to_b}, to_b, "kv-" + std::string(64, 'e'));
  ASSERT_TRUE(call("connect_transport", R"({"discoveryId":"disc-peer-0123"})").ok);
  ASSERT_TRUE(eventually([&] { return session() && session()->error && session()->error->find("ERR_TRANSPORT_WRONG_DEVICE") != std::string::npos; }))
      << log();
  EXPECT_NE(session()->state, transport::TransportSessionState::Authenticated);
  ASSERT_TRUE(call("disconnect_transport", fmt::format(R"({{"sessionId":"{}"}})", session()->session_id)).ok);
  (*transport_->sessions.lock())->clear();
  // B keeps one unproven attempt per source: the next dial waits until B has dropped this one
  // (a refusal would be retried only when the manual clock moves).
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : transport::collect_transport_sessions(*b_transport))
      if (transport::is_active(r.state)) return false;
    return true;
  })) << log();

  put_device({to_b}, to_b, b.device_id());
  ASSERT_TRUE(call("connect_transport", R"({"discoveryId":"disc-peer-0123"})").ok);
  ASSERT_TRUE(eventually([&] { return session() && session()->state == transport::TransportSessionState::Authenticated; })) << log();
  EXPECT_EQ(session()->remote_device_id, b.device_id());
  transport::shutdown_transport_endpoint(*b_transport);
}

TEST_F(TransportRows, DisconnectAndInputWithoutALiveSession) {
  start_transport();
  EXPECT_EQ(call("disconnect_transport", R"({"sessionId":"nope"})").error_text(), "ERR_TRANSPORT_NO_DISCONNECTABLE_SESSION");
  put("s-connecting", transport::TransportSessionState::Connecting);
  put("s-failed", transport::TransportSessionState::Failed);
  EXPECT_EQ(call("disconnect_transport", R"({"sessionId":"s-failed"})").error_text(), "ERR_TRANSPORT_NO_DISCONNECTABLE_SESSION");
  const Answer closed = call("disconnect_transport", R"({"sessionId":"s-connecting"})");
  ASSERT_TRUE(closed.ok) << closed.error_text();
  EXPECT_EQ(record("s-connecting").state, transport::TransportSessionState::Closed);
  EXPECT_EQ(record("s-connecting").close_reason, transport::SessionCloseReason::UserDisconnect);
  EXPECT_THAT(log(), HasSubstr("disconnect requested session=s-connecting"));
  EXPECT_THAT(log(), HasSubstr("event=disconnect_requested session=s-connec"));

  const std::string key = R"({"sessionId":"s-connecting","event":["key",{"key":["hid",7,4],"pressed":true}]})";
  EXPECT_EQ(call("send_transport_input", key).error_text(), "ERR_TRANSPORT_NO_AUTHED_SESSION");
  EXPECT_THAT(call("send_transport_input", R"({"sessionId":"s","event":7})").error_text(),
              HasSubstr("invalid args `event` for command `send_transport_input`"));
  EXPECT_EQ(call("send_transport_pointer", R"({"sessionId":"s","dx":1,"dy":2,"timestampMicros":5})").error_text(),
            "ERR_TRANSPORT_NO_AUTHED_SESSION");
}

TEST_F(TransportRows, DeletingATrustedDeviceClosesItsSessions) {
  start_transport();
  pairing::PublicKeyBytes key{};
  key[0] = 9;
  auto saved = pairing::save_trusted_device(*store_, key, "Peer", 1);
  ASSERT_TRUE(saved);
  const std::string device = saved->device_id;
  put("s-live", transport::TransportSessionState::Authenticated, device);
  put("s-other", transport::TransportSessionState::Authenticated, "kv-someone-else");
  put("s-old", transport::TransportSessionState::Failed, device);
  const size_t before = app_.emitter.count(transport::kStatusEvent);
  const Answer answer = call("delete_trusted_device", fmt::format(R"({{"deviceId":"{}"}})", device));
  ASSERT_TRUE(answer.ok) << answer.error_text();
  EXPECT_EQ(record("s-live").state, transport::TransportSessionState::Closed);
  EXPECT_EQ(record("s-live").close_reason, transport::SessionCloseReason::TrustRevoked);
  EXPECT_EQ(record("s-live").error, "ERR_TRANSPORT_TRUST_REVOKED");
  EXPECT_EQ(record("s-other").state, transport::TransportSessionState::Authenticated);
  EXPECT_EQ(record("s-old").state, transport::TransportSessionState::Failed);
  EXPECT_EQ(app_.emitter.count(transport::kStatusEvent), before + 1);
  EXPECT_FALSE(pairing::find_trusted_device_by_key(*store_, key));
  EXPECT_THAT(log(), HasSubstr("delete trusted completed device=" + device));
  EXPECT_THAT(log(), HasSubstr("state=Authenticated->Closed reason=Some(TrustRevoked) error=ERR_TRANSPORT_TRUST_REVOKED"));
  EXPECT_EQ(call("delete_trusted_device", fmt::format(R"({{"deviceId":"{}"}})", device)).error_text().find("未找到可信设备") !=
                std::string::npos,
            true);
}

TEST_F(TransportRows, LanRowsAnswerThroughDiscovery) {
  const Answer report = call("scan_lan", "{}");
  ASSERT_TRUE(report.ok) << report.error_text();
  EXPECT_TRUE(report.value.contains("devices"));
  EXPECT_EQ(call("refresh_lan", "{}").error_text(), "ERR_DISCOVERY_NOT_STARTED");
  EXPECT_EQ(call("rename_device", R"({"displayName":"x"})").error_text(),
            "state not managed for field `identity` on command `rename_device`. You must call `.manage()` before using this command");
}

}  // namespace
}  // namespace danvelo::commands
