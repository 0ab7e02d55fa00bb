// Two pairing services with their own identities and stores pairing over TCP on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "base/unicode.h"
#include "diagnostics/log.h"
#include "discovery/discovery_service.h"
#include "identity/identity_store.h"
#include "net/mdns/memory_bus.h"
#include "pairing/flash_setting.h"
#include "pairing/pairing_listener.h"
#include "pairing/pairing_operations.h"
#include "pairing/pairing_session.h"
#include "platform/files.h"
#include "platform/sim/sim_key_protection.h"
#include "platform/sim/sim_platform.h"
#include "platform/sim/sim_tcp.h"
#include "platform/tcp.h"
#include "support/own_mounts.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"

namespace danvelo::pairing {
namespace {
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using State = PairingSessionState;

uint16_t free_port() {
  auto l = platform::TcpListener::bind_any(0);
  return l ? l->local_port() : 0;
}

template <class F>
bool wait_until(F&& done, std::chrono::milliseconds limit = 8000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// One installation alone on the sim platform: its log folder, identity and application. The
// logging and the platform are reset when it goes, after the test's own objects.
struct LoneInstallation {
  LoneInstallation() : sim(platform::sim::install_sim_platform()) {
    sim.env->set("CHRONIK_DIR", (dir.path() / "logs").string());
    diagnostics::reset_logging_for_test();
    auto loaded = identity::load_or_create_identity(dir.path(), protection);
    EXPECT_TRUE(loaded);
    if (loaded) identity = std::make_shared<identity::IdentityStore>(*loaded);
  }
  ~LoneInstallation() {
    diagnostics::reset_logging_for_test();
    platform::reset();
  }
  platform::sim::SimPlatform sim;
  testing::TempDir dir;
  platform::sim::SimKeyProtection protection;
  std::shared_ptr<identity::IdentityStore> identity;
  testing::RecordingApp app;
};

// A discovery service on `bus` at `address`, announcing a fixed device.
std::shared_ptr<discovery::DiscoveryService> discover_on(const std::shared_ptr<net::mdns::MemoryBus>& bus, const char* address,
                                                         bool pairing_ready) {
  discovery::DiscoveryEnvironment env;
  const auto own = asio::ip::make_address(address);
  env.create_responder = bus->factory({own});
  env.interface_addresses = [own]() -> base::Result<std::vector<asio::ip::address>> { return std::vector<asio::ip::address>{own}; };
  return discovery::start_discovery(address, "kv-" + std::string(64, address[10]), "987654321", pairing_ready, nullptr, env);
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// One installation: identity, store, clock and service.
struct Node {
  Node(std::string name, platform::sim::SimKeyProtection& protection) : port(free_port()) {
    auto loaded = identity::load_or_create_identity(dir.path(), protection);
    EXPECT_TRUE(loaded);
    identity = std::make_shared<identity::IdentityStore>(*loaded);
    EXPECT_TRUE(identity::rename_identity(*identity, name));
  }
  ~Node() { stop(); }

  void start(uint16_t peer_port) {
    PairingServiceOptions options;
    options.listen_port = port;
    options.peer_port = peer_port;
    options.clock = &clock;
    service = start_pairing_listener(dir.path(), identity, &app, options);
  }
  // Ends every thread that holds the service before the node goes.
  void stop() {
    if (!service) return;
    service->listener_stop = true;
    EXPECT_TRUE(wait_until([&] { return service.use_count() == 1; }, 15000ms));
    service.reset();
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port); }
  std::string device_id() const { return identity::device_identity_summary(*identity)->device_id; }
  std::string device_code() const { return identity::device_identity_summary(*identity)->device_code; }
  PublicKeyBytes public_key() const { return identity::device_public_identity(*identity)->public_key; }

  std::optional<PairingSession> only_session() {
    auto status = pairing_status_snapshot(*service);
    if (status.sessions.size() != 1) return std::nullopt;
    return status.sessions[0];
  }
  bool reaches(State state) {
    return wait_until([&] {
      auto s = only_session();
      return s && s->state == state;
    });
  }
  std::vector<TrustedDevice> trusted() { return list_trusted_devices(*service->trusted_store); }

  testing::TempDir dir;
  testing::RecordingApp app;
  base::ManualClock clock;
  uint16_t port;
  std::shared_ptr<identity::IdentityStore> identity;
  PairingServiceHandle service;
};

class PairingSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = platform::sim::install_sim_platform();
    sim_.env->set("CHRONIK_DIR", (logs_.path()).string());
    diagnostics::reset_logging_for_test();
    reset_flash_setting_for_test();
    // A port found free can be taken by another program (an outgoing connection's own port)
    // before the listener binds it: then both start again on fresh ports.
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (attempt > 0) {
        a_.stop();
        b_.stop();
        a_.port = free_port();
        b_.port = free_port();
      }
      a_.start(b_.port);
      b_.start(a_.port);
      if (a_.service->listener_ready && b_.service->listener_ready) break;
    }
    ASSERT_TRUE(a_.service->listener_ready && b_.service->listener_ready);
  }
  void TearDown() override {
    a_.stop();
    b_.stop();
    platform::sim::present_accepted_peer_as(std::nullopt);
    reset_flash_setting_for_test();
    diagnostics::reset_logging_for_test();
    platform::reset();
  }
  std::string log() const { return platform::read_file(logs_.path() / "app" / "app.log").value_or(""); }

  // A (initiator) starts a pairing with B (responder).
  PairingResult<PairingStatusView> start(std::optional<std::string> code = std::nullopt,
                                         std::optional<std::string> expected = std::nullopt) {
    return start_outgoing_pairing(a_.service, "disc-b", {b_.endpoint()}, std::move(code), expected ? expected : b_.device_id());
  }
  void both_awaiting() {
    ASSERT_TRUE(a_.reaches(State::AwaitingConfirmation));
    ASSERT_TRUE(b_.reaches(State::AwaitingConfirmation));
  }

  testing::TempDir logs_;
  platform::sim::SimPlatform sim_;
  platform::sim::SimKeyProtection protection_;
  Node a_{"Desk A", protection_};
  Node b_{"Desk B", protection_};
};

TEST_F(PairingSessions, BothConfirmAndBothTrust) {
  auto started = start();
  ASSERT_TRUE(started) << started.error().detail;
  ASSERT_EQ(started->sessions.size(), 1u);
  EXPECT_EQ(started->sessions[0].direction, PairingDirection::Outgoing);
  EXPECT_EQ(started->sessions[0].discovery_id, "disc-b");
  EXPECT_EQ(start().error(), PairingError::protocol("ERR_PAIRING_ALREADY_IN_PROGRESS"));
  both_awaiting();

  auto sa = *a_.only_session(), sb = *b_.only_session();
  EXPECT_EQ(sb.direction, PairingDirection::Incoming);
  ASSERT_TRUE(sa.verification_code);
  EXPECT_THAT(*sa.verification_code, ::testing::MatchesRegex("[0-9]{6}"));
  EXPECT_EQ(sa.verification_code, sb.verification_code);
  EXPECT_EQ(sa.remote_device_id, b_.device_id());
  EXPECT_EQ(sa.remote_name, "Desk B");
  EXPECT_EQ(sa.remote_device_code, b_.device_code());
  EXPECT_EQ(sb.remote_device_id, a_.device_id());
  EXPECT_EQ(sa.expires_at_millis, base::json::uint128{a_.clock.unix_millis()} + 120000);

  auto confirmed = confirm_pairing_session(*b_.service, sb.session_id);
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(confirmed->sessions[0].state, State::LocalConfirmed);
  ASSERT_TRUE(confirm_pairing_session(*a_.service, sa.session_id));
  ASSERT_TRUE(a_.reaches(State::Paired));
  ASSERT_TRUE(b_.reaches(State::Paired));
  EXPECT_FALSE(a_.only_session()->expires_at_millis);
  ASSERT_EQ(a_.trusted().size(), 1u);
  EXPECT_EQ(a_.trusted()[0].device_id, b_.device_id());
  ASSERT_EQ(b_.trusted().size(), 1u);
  EXPECT_EQ(b_.trusted()[0].display_name, "Desk A");

  // No code value reaches the log.
  a_.stop();
  b_.stop();
  const std::string text = log();
  EXPECT_THAT(text, HasSubstr("trusted_device_saved"));
  EXPECT_THAT(text, HasSubstr("responder paired successfully"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr(*sa.verification_code)));
  EXPECT_THAT(text, ::testing::Not(HasSubstr(b_.device_code())));
  EXPECT_THAT(text, ::testing::Not(HasSubstr(a_.device_code())));
}

TEST_F(PairingSessions, RejectFromEitherSide) {
  struct Case {
    bool responder_rejects;
    std::string a_code, a_message, b_code, b_message;
  };
  const std::vector<Case> cases = {
      {true, "peer_rejected", "对方拒绝了配对", "peer_rejected", "已拒绝配对"},
      {false, "initiator_cancelled", "已取消配对", "initiator_cancelled", "对方取消了配对"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.responder_rejects ? "responder rejects" : "initiator rejects");
    (*a_.service->sessions.lock())->clear();
    (*b_.service->sessions.lock())->clear();
    ASSERT_TRUE(start());
    both_awaiting();
    Node& rejecter = c.responder_rejects ? b_ : a_;
    ASSERT_TRUE(reject_pairing_session(*rejecter.service, rejecter.only_session()->session_id));
    ASSERT_TRUE(a_.reaches(State::Rejected));
    ASSERT_TRUE(b_.reaches(State::Rejected));
    EXPECT_EQ(a_.only_session()->error_code, c.a_code);
    EXPECT_EQ(a_.only_session()->error, c.a_message);
    EXPECT_EQ(b_.only_session()->error_code, c.b_code);
    EXPECT_EQ(b_.only_session()->error, c.b_message);
    EXPECT_TRUE(a_.trusted().empty());
    EXPECT_TRUE(b_.trusted().empty());
  }
}

TEST_F(PairingSessions, ExpiresAfterTheConfirmationWindow) {
  ASSERT_TRUE(start());
  both_awaiting();
  b_.clock.advance(119s);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(b_.only_session()->state, State::AwaitingConfirmation);
  b_.clock.advance(1s);
  ASSERT_TRUE(b_.reaches(State::Expired));
  const auto s = *b_.only_session();
  EXPECT_EQ(s.error_code, "timeout");
  EXPECT_EQ(s.error, "配对确认已超时");
  EXPECT_FALSE(s.expires_at_millis);
  // The initiator, whose own window has not closed yet, is told and ends the same way.
  ASSERT_TRUE(a_.reaches(State::Expired));
  EXPECT_EQ(a_.only_session()->error_code, "timeout");
  EXPECT_EQ(a_.only_session()->error, "配对确认已超时");
}

TEST_F(PairingSessions, WindowClosingAfterThePeersConfirmEndsBothAsExpired) {
  ASSERT_TRUE(start());
  both_awaiting();
  ASSERT_TRUE(confirm_pairing_session(*b_.service, b_.only_session()->session_id));
  ASSERT_TRUE(b_.reaches(State::LocalConfirmed));
  std::this_thread::sleep_for(400ms);  // A reads the confirm
  b_.clock.advance(120s);
  ASSERT_TRUE(b_.reaches(State::Expired));
  ASSERT_TRUE(a_.reaches(State::Expired));
  EXPECT_EQ(a_.only_session()->error_code, "timeout");
  EXPECT_TRUE(a_.trusted().empty());
  EXPECT_TRUE(b_.trusted().empty());
}

TEST_F(PairingSessions, InitiatorLeavesAfterConfirming) {
  // Cancelling after the confirm, then closing without a word.
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancel" : "close");
    (*a_.service->sessions.lock())->clear();
    (*b_.service->sessions.lock())->clear();
    ASSERT_TRUE(start());
    both_awaiting();
    ASSERT_TRUE(confirm_pairing_session(*a_.service, a_.only_session()->session_id));
    ASSERT_TRUE(a_.reaches(State::LocalConfirmed));
    std::this_thread::sleep_for(400ms);  // B reads the confirm
    if (cancel) {
      ASSERT_TRUE(reject_pairing_session(*a_.service, a_.only_session()->session_id));
    } else {
      a_.service->listener_stop = true;  // last case: A's session ends as expired and closes the connection
    }
    ASSERT_TRUE(b_.reaches(State::Rejected));
    EXPECT_EQ(b_.only_session()->error_code, cancel ? "initiator_cancelled" : "connection_closed");
    EXPECT_EQ(b_.only_session()->error, "对方取消或关闭了配对");
  }
  EXPECT_THAT(log(), HasSubstr("remote_decision=reject_after_confirm code=initiator_cancelled"));
  EXPECT_THAT(log(), HasSubstr("remote_disconnected_while_awaiting_local"));
}

TEST_F(PairingSessions, TrustedInitiatorIsConfirmedAutomatically) {
  ASSERT_TRUE(save_trusted_device(*b_.service->trusted_store, a_.public_key(), "Old name", 1));
  // The disallow flag and a wrong code do not matter for a trusted peer.
  ASSERT_TRUE(disallow_flash());
  ASSERT_TRUE(start("000000000"));
  ASSERT_TRUE(b_.reaches(State::LocalConfirmed));
  ASSERT_TRUE(a_.reaches(State::AwaitingConfirmation));
  ASSERT_TRUE(confirm_pairing_session(*a_.service, a_.only_session()->session_id));
  ASSERT_TRUE(a_.reaches(State::Paired));
  ASSERT_TRUE(b_.reaches(State::Paired));
  EXPECT_EQ(b_.trusted()[0].display_name, "Desk A");
}

TEST_F(PairingSessions, FlashConnect) {
  struct Case {
    const char* name;
    bool disallowed;
    bool right_code;
    State b_state;
    std::string a_code, a_message, b_code, b_message;
  };
  const std::vector<Case> cases = {
      {"disallowed", true, true, State::Rejected, "flash_connect_disallowed", "配对失败，目标设备不允许闪连",
       "flash_connect_disallowed", "已拒绝闪连：本机已开启不允许闪连"},
      {"mismatch", false, false, State::Rejected, "device_code_mismatch", "设备配对码与目标电脑不一致", "device_code_mismatch",
       "设备配对码与目标电脑不一致"},
      {"allowed", false, true, State::LocalConfirmed, "", "", "", ""},  // last: it leaves A trusted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (*a_.service->sessions.lock())->clear();
    (*b_.service->sessions.lock())->clear();
    set_disallow_flash_flag(c.disallowed);
    std::string code = b_.device_code();
    code = code.substr(0, 3) + "-" + code.substr(3, 3) + " " + code.substr(6);
    if (!c.right_code) code = code == "111-111 111" ? "222-222 222" : "111-111 111";
    ASSERT_TRUE(start(code));
    ASSERT_TRUE(b_.reaches(c.b_state));
    if (c.b_state == State::LocalConfirmed) {
      ASSERT_TRUE(a_.reaches(State::AwaitingConfirmation));
      ASSERT_TRUE(confirm_pairing_session(*a_.service, a_.only_session()->session_id));
      ASSERT_TRUE(a_.reaches(State::Paired));
      ASSERT_TRUE(b_.reaches(State::Paired));
      continue;
    }
    ASSERT_TRUE(a_.reaches(State::Rejected));
    EXPECT_EQ(a_.only_session()->error_code, c.a_code);
    EXPECT_EQ(a_.only_session()->error, c.a_message);
    EXPECT_EQ(b_.only_session()->error_code, c.b_code);
    EXPECT_EQ(b_.only_session()->error, c.b_message);
    EXPECT_TRUE(b_.trusted().empty());
  }
}

TEST_F(PairingSessions, InitiatorRefusesAnotherDevice) {
  ASSERT_TRUE(start(std::nullopt, "kv-" + std::string(64, '0')));
  ASSERT_TRUE(a_.reaches(State::Failed));
  const auto s = *a_.only_session();
  EXPECT_EQ(s.error, map_pairing_error_code("ERR_PAIRING_PROTOCOL: ERR_PAIRING_REMOTE_SIG_INVALID"));
  EXPECT_FALSE(s.verification_code);
  // The responder sees the connection closed before anyone could confirm.
  ASSERT_TRUE(b_.reaches(State::Rejected));
  EXPECT_EQ(b_.only_session()->error_code, "connection_closed");
  EXPECT_TRUE(a_.trusted().empty());
  EXPECT_TRUE(b_.trusted().empty());
}

TEST_F(PairingSessions, CandidatesAreTriedUntilOneProvesTheExpectedDevice) {
  // First an address that closes at once, then another honest device, then B.
  auto closer = platform::TcpListener::bind_any(0);
  ASSERT_TRUE(closer);
  std::thread closing([&] { (void)closer->accept(); });
  Node c{"Desk C", protection_};
  c.start(0);
  auto loopback = [](uint16_t port) { return platform::SocketAddress(asio::ip::make_address("127.0.0.1"), port); };
  auto created = create_pairing_session(*a_.service, PairingDirection::Outgoing, "disc-b");
  ASSERT_TRUE(created);
  std::thread out(outgoing_pairing_thread, a_.service, created->session_id,
                  std::vector<platform::SocketAddress>{loopback(closer->local_port()), loopback(c.port), loopback(b_.port)},
                  std::nullopt, b_.device_id(), std::move(created->decisions));
  both_awaiting();
  closing.join();
  EXPECT_EQ(a_.only_session()->remote_device_id, b_.device_id());
  EXPECT_EQ(a_.only_session()->verification_code, b_.only_session()->verification_code);
  ASSERT_TRUE(c.reaches(State::Rejected));  // C saw the connection closed after its handshake
  EXPECT_EQ(c.only_session()->error_code, "connection_closed");
  ASSERT_TRUE(confirm_pairing_session(*a_.service, created->session_id));
  ASSERT_TRUE(confirm_pairing_session(*b_.service, b_.only_session()->session_id));
  ASSERT_TRUE(a_.reaches(State::Paired));
  out.join();
  ASSERT_EQ(a_.trusted().size(), 1u);
  EXPECT_EQ(a_.trusted()[0].device_id, b_.device_id());
  EXPECT_THAT(log(), HasSubstr("candidate_failed"));
  c.stop();
}

TEST_F(PairingSessions, PairingWithOwnIdentityIsRejectedOnBothSides) {
  // A connects to its own listener.
  ASSERT_TRUE(a_.service);
  a_.stop();
  a_.start(a_.port);
  ASSERT_TRUE(start_outgoing_pairing(a_.service, "disc-self", {a_.endpoint()}, std::nullopt, std::nullopt));
  ASSERT_TRUE(wait_until([&] {
    auto st = pairing_status_snapshot(*a_.service);
    return st.sessions.size() == 2 && st.sessions[0].state == State::Rejected && st.sessions[1].state == State::Rejected;
  })) << base::json::dump_compact(to_json(pairing_status_snapshot(*a_.service)));
  for (const auto& s : pairing_status_snapshot(*a_.service).sessions) {
    EXPECT_EQ(s.error_code, "self_identity");
    EXPECT_EQ(s.error, "检测到本机身份");
  }
}

TEST_F(PairingSessions, ConnectFailureFailsTheSession) {
  ASSERT_TRUE(start_outgoing_pairing(a_.service, "disc-x", {"127.0.0.1:" + std::to_string(b_.port)}, std::nullopt, std::nullopt));
  b_.stop();  // nothing listens any more; the connect may still have landed in the backlog
  (*a_.service->sessions.lock())->clear();
  ASSERT_TRUE(start_outgoing_pairing(a_.service, "disc-y", {"127.0.0.1:" + std::to_string(b_.port)}, std::nullopt, std::nullopt));
  ASSERT_TRUE(a_.reaches(State::Failed));
  EXPECT_EQ(a_.only_session()->error, "ERR_PAIRING_TARGET_UNREACHABLE");
}

TEST_F(PairingSessions, ListenerKeepsOnlyLanPeersAndAFourSessionLimit) {
  auto raw_connect = [&] {
    auto s = platform::TcpStream::connect(platform::SocketAddress(asio::ip::make_address("127.0.0.1"), b_.port), 2000ms);
    EXPECT_TRUE(s);
    return std::move(*s);
  };
  auto closed_by_peer = [](platform::TcpStream& s) {
    (void)s.set_read_timeout(3000ms);
    uint8_t byte;
    return ::recv(s.fd(), &byte, 1, 0) == 0;
  };
  platform::sim::present_accepted_peer_as(asio::ip::make_address("8.8.8.8"));
  auto outsider = raw_connect();
  EXPECT_TRUE(closed_by_peer(outsider));
  EXPECT_TRUE(pairing_status_snapshot(*b_.service).sessions.empty());

  // Incoming sessions take at most three slots, one per source address.
  std::vector<platform::TcpStream> idle;
  auto from = [&](const char* address) {
    b_.clock.advance(1s);  // a new window of the per-source log limit: every line below is written
    platform::sim::present_accepted_peer_as(asio::ip::make_address(address));
    const size_t before = pairing_status_snapshot(*b_.service).sessions.size();
    auto s = raw_connect();
    EXPECT_TRUE(wait_until([&] {
      return pairing_status_snapshot(*b_.service).sessions.size() > before || log().find(std::string("incoming rejected source=") + address) != std::string::npos;
    }));
    return s;
  };
  idle.push_back(from("10.1.2.1"));
  auto again = from("10.1.2.1");
  EXPECT_TRUE(closed_by_peer(again));
  idle.push_back(from("10.1.2.2"));
  idle.push_back(from("10.1.2.3"));
  auto fourth = from("10.1.2.4");
  EXPECT_TRUE(closed_by_peer(fourth));
  EXPECT_EQ(pairing_status_snapshot(*b_.service).sessions.size(), 3u);
  for (const auto& s : pairing_status_snapshot(*b_.service).sessions) EXPECT_EQ(s.state, State::Connecting);
  platform::sim::present_accepted_peer_as(std::nullopt);

  // The user's own outgoing pairing still has its slot; a second one meets the limit of four.
  ASSERT_TRUE(start_outgoing_pairing(b_.service, "disc-a", {a_.endpoint()}, std::nullopt, std::nullopt));
  auto too_many = start_outgoing_pairing(b_.service, "disc-a2", {a_.endpoint()}, std::nullopt, std::nullopt);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(pairing_command_error(too_many.error()), "ERR_PAIRING_TOO_MANY");
  ASSERT_TRUE(a_.reaches(State::AwaitingConfirmation));
  ASSERT_TRUE(reject_pairing_session(*a_.service, a_.only_session()->session_id));
  idle.clear();  // the handshakes end at end of stream
  ASSERT_TRUE(wait_until([&] {
    for (const auto& s : pairing_status_snapshot(*b_.service).sessions)
      if (is_active_state(s.state)) return false;
    return true;
  }));
  const std::string text = log();
  EXPECT_THAT(text, HasSubstr("incoming ignored source=8.8.8.8:"));
  EXPECT_THAT(text, HasSubstr("reason=non_lan"));
  EXPECT_THAT(text, HasSubstr("incoming rejected source=10.1.2.1:"));
  EXPECT_THAT(text, HasSubstr("incoming rejected source=10.1.2.4:"));
  EXPECT_THAT(text, HasSubstr("ERR_PAIRING_UNAVAILABLE: 进行中的配对请求过多，请稍后重试"));
}

// A peer driven by the test: connected to B's listener, handshake done with A's identity.
struct ScriptedInitiator {
  ScriptedInitiator(Node& target, Node& as) {
    auto s = platform::TcpStream::connect(platform::SocketAddress(asio::ip::make_address("127.0.0.1"), target.port), 2000ms);
    EXPECT_TRUE(s);
    socket = std::move(*s);
    DeviceIdentitySource source(*as.identity);
    auto done = run_pairing_handshake(socket.fd(), PairingRole::Initiator, source, std::nullopt);
    EXPECT_TRUE(done);
    hs.emplace(std::move(*done));
  }
  // The whole frame of a control message, ready to send in pieces.
  std::vector<uint8_t> frame_of(const PairingControl& control) {
    auto sealed = seal_pairing_message(hs->transport, pairing_control_json(control));
    EXPECT_TRUE(sealed);
    const auto n = static_cast<uint32_t>(sealed->size());
    std::vector<uint8_t> frame(4 + sealed->size());
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<uint8_t>(n >> (24 - 8 * i));
    std::copy(sealed->begin(), sealed->end(), frame.begin() + 4);
    return frame;
  }
  bool send_bytes(std::span<const uint8_t> bytes) { return socket.write_all(bytes).has_value(); }

  platform::TcpStream socket;
  std::optional<PairingHandshakeResult> hs;
};

TEST_F(PairingSessions, SlowHandshakeEndsAtItsStageDeadline) {
  auto s = platform::TcpStream::connect(platform::SocketAddress(asio::ip::make_address("127.0.0.1"), b_.port), 2000ms);
  ASSERT_TRUE(s);
  ASSERT_TRUE(b_.reaches(State::Connecting));
  // One byte now and then: each receive would see data long before any per-receive timeout.
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    const uint8_t header[4] = {0, 0, 0, 32};
    for (int i = 0; i < 4 && !stop; ++i) {
      (void)s->write_all(std::span<const uint8_t>(header + i, 1));
      std::this_thread::sleep_for(150ms);
    }
    while (!stop) {
      const uint8_t byte = 0;
      (void)s->write_all(std::span<const uint8_t>(&byte, 1));
      std::this_thread::sleep_for(150ms);
    }
  });
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(b_.only_session()->state, State::Connecting);
  b_.clock.advance(kPairingStageTimeout + 1ms);
  EXPECT_TRUE(b_.reaches(State::Failed));
  EXPECT_EQ(b_.only_session()->error, "ERR_PAIRING_TIMEOUT");
  stop = true;
  trickle.join();
}

TEST_F(PairingSessions, TricklingPeerCannotHoldOffTheRejectOrTheDeadline) {
  for (bool by_deadline : {false, true}) {
    ScriptedInitiator peer(b_, a_);
    ASSERT_TRUE(b_.reaches(State::AwaitingConfirmation));
    const std::string id = b_.only_session()->session_id;
    const auto frame = peer.frame_of(PairingControl::reject("initiator_cancelled", std::string(200, 'x')));
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
      for (size_t i = 0; i < frame.size() && !stop; ++i) {
        if (!peer.send_bytes(std::span<const uint8_t>(&frame[i], 1))) break;  // B has closed
        std::this_thread::sleep_for(40ms);
      }
    });
    // Were B to wait for the whole frame, the peer's own reject would end the session instead.
    std::this_thread::sleep_for(300ms);
    if (by_deadline) {
      b_.clock.advance(120s);
      ASSERT_TRUE(b_.reaches(State::Expired));
    } else {
      ASSERT_TRUE(reject_pairing_session(*b_.service, id));
      ASSERT_TRUE(b_.reaches(State::Rejected));
      EXPECT_EQ(b_.only_session()->error_code, "peer_rejected");
    }
    stop = true;
    trickle.join();
    (*b_.service->sessions.lock())->clear();
  }
}

TEST_F(PairingSessions, ConfirmSplitByAPauseStillCounts) {
  ScriptedInitiator peer(b_, a_);
  ASSERT_TRUE(b_.reaches(State::AwaitingConfirmation));
  const auto frame = peer.frame_of(PairingControl::confirm());
  ASSERT_TRUE(peer.send_bytes(std::span<const uint8_t>(frame).first(7)));
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(peer.send_bytes(std::span<const uint8_t>(frame).subspan(7)));
  ASSERT_TRUE(wait_until([&] { return log().find("remote_decision=confirm") != std::string::npos; }));
  ASSERT_TRUE(confirm_pairing_session(*b_.service, b_.only_session()->session_id));
  ASSERT_TRUE(b_.reaches(State::Paired));
  ASSERT_EQ(b_.trusted().size(), 1u);
  EXPECT_EQ(b_.trusted()[0].device_id, a_.device_id());
}

TEST_F(PairingSessions, RejectRightAfterConfirmWins) {
  ScriptedInitiator peer(b_, a_);
  ASSERT_TRUE(b_.reaches(State::AwaitingConfirmation));
  const std::string id = b_.only_session()->session_id;
  ASSERT_TRUE(peer.send_bytes(peer.frame_of(PairingControl::confirm())));
  ASSERT_TRUE(wait_until([&] { return log().find("remote_decision=confirm") != std::string::npos; }));
  // The user confirms and at once rejects, before the session thread took the confirm.
  ASSERT_TRUE(submit_pairing_decision(*b_.service, id, PairingDecision::Confirm));
  ASSERT_TRUE(submit_pairing_decision(*b_.service, id, PairingDecision::Reject));
  ASSERT_TRUE(b_.reaches(State::Rejected));
  std::this_thread::sleep_for(300ms);  // long enough for a confirm taken late to show
  EXPECT_EQ(b_.only_session()->state, State::Rejected);
  EXPECT_EQ(b_.only_session()->error_code, "peer_rejected");
  EXPECT_TRUE(b_.trusted().empty());
  // The peer hears the reject (after B's confirm, if the thread took that one first).
  for (;;) {
    auto control = read_pairing_control(peer.socket.fd(), peer.hs->transport);
    ASSERT_TRUE(control);
    if (control->kind == PairingControl::Kind::Confirm) continue;
    EXPECT_EQ(control->code, "peer_rejected");
    break;
  }
}

TEST_F(PairingSessions, PeerRejectReasonIsCappedAndCleaned) {
  // A responder driven by the test answers with a long reason (some 56 KiB of JSON) full of controls.
  auto listener = platform::TcpListener::bind_any(0);
  ASSERT_TRUE(listener);
  std::thread responder([&] {
    auto accepted = listener->accept();
    ASSERT_TRUE(accepted);
    DeviceIdentitySource source(*b_.identity);
    auto hs = run_pairing_handshake(accepted->stream.fd(), PairingRole::Responder, source, std::nullopt);
    ASSERT_TRUE(hs);
    std::string reason = "\u202E";
    while (reason.size() < 36000) reason += "拒绝\n\x1b[2J";
    ASSERT_TRUE(write_pairing_control(accepted->stream.fd(), hs->transport, PairingControl::reject("peer_rejected", reason)));
    uint8_t byte;
    (void)::recv(accepted->stream.fd(), &byte, 1, 0);  // until A closes
  });
  auto created = create_pairing_session(*a_.service, PairingDirection::Outgoing, "disc-b");
  ASSERT_TRUE(created);
  std::thread out(outgoing_pairing_thread, a_.service, created->session_id,
                  std::vector<platform::SocketAddress>{platform::SocketAddress(asio::ip::make_address("127.0.0.1"), listener->local_port())},
                  std::nullopt, b_.device_id(), std::move(created->decisions));
  ASSERT_TRUE(a_.reaches(State::Rejected));
  out.join();
  responder.join();
  const std::string shown = *a_.only_session()->error;
  EXPECT_EQ(base::count_code_points(shown), kMaxPeerReasonChars);
  EXPECT_EQ(shown.substr(0, 6), "拒绝");
  for (char c : shown) EXPECT_GE(static_cast<unsigned char>(c), 0x20);
  EXPECT_EQ(shown.find("\u202E"), std::string::npos);
}

// Plain TCP connections that never say anything, as fast as they come, from one address or
// from hundreds: the log grows by the all-sources allowance a second (each attempt's failure
// line counts against that one only), not by a line per connection, and says how many lines it
// held back.
TEST_F(PairingSessions, FloodOfPlainConnectionsKeepsTheLogBounded) {
  struct Case {
    const char* name;
    int sources;
    size_t lines_per_second;  // the allowance plus the summary line
  };
  constexpr int kConnections = 300;
  constexpr auto kStep = 10ms;  // of the service's clock per connection: 3 s in all
  int round = 0;
  for (const Case& c : {Case{"one address", 1, transport::kLimitedLinesPerWindow + 1},
                        Case{"many addresses", 200, transport::kLimitedLinesPerWindow + 1}}) {
    SCOPED_TRACE(c.name);
    ++round;
    b_.clock.advance(2s);
    const size_t before = count_of(log(), "\n");
    int connected = 0;
    for (int n = 0; n < kConnections; ++n) {
      if (c.sources > 1)
        platform::sim::present_accepted_peer_as(asio::ip::make_address(fmt::format("10.3.{}.{}", round, n % c.sources + 1)));
      b_.clock.advance(kStep);
      auto s = platform::TcpStream::connect(platform::SocketAddress(asio::ip::make_address("127.0.0.1"), b_.port), 2000ms);
      connected += s.has_value();
    }
    // A marker from a fresh address in a fresh window: once its line is there, every earlier
    // connection was taken (the listener takes them in order).
    b_.clock.advance(2s);
    const std::string marker = fmt::format("10.4.{}.1", round);
    platform::sim::present_accepted_peer_as(asio::ip::make_address(marker));
    auto last = platform::TcpStream::connect(platform::SocketAddress(asio::ip::make_address("127.0.0.1"), b_.port), 2000ms);
    ASSERT_TRUE(last);
    last->close();
    ASSERT_TRUE(wait_until([&] { return log().find("incoming accepted source=" + marker + ":") != std::string::npos; }));
    platform::sim::present_accepted_peer_as(std::nullopt);
    ASSERT_TRUE(wait_until([&] {
      for (const auto& s : pairing_status_snapshot(*b_.service).sessions)
        if (is_active_state(s.state)) return false;
      return true;
    }));
    EXPECT_GE(connected, kConnections * 9 / 10);
    const std::string text = log();
    const size_t grown = count_of(text, "\n") - before;
    const size_t seconds = (kConnections * kStep + 2s) / 1s + 2;
    EXPECT_LE(grown, seconds * c.lines_per_second + 6) << "lines written for " << connected << " connections";
    EXPECT_THAT(text.substr(text.size() > 4096 ? text.size() - 4096 : 0), HasSubstr("event=log_lines_held_back count="));
  }
}

// Failed attempts from one address within one window of the per-source limit: the limit holds
// back their other lines, but the line that says why each one failed is written for every one.
TEST_F(PairingSessions, EveryFailedAttemptFromOneAddressNamesItsReason) {
  constexpr int kAttempts = 6;
  b_.clock.advance(2s);
  std::vector<std::string> failed;
  for (int n = 0; n < kAttempts; ++n) {
    auto s = platform::TcpStream::connect(platform::SocketAddress(asio::ip::make_address("127.0.0.1"), b_.port), 2000ms);
    ASSERT_TRUE(s);
    s->close();  // the handshake ends at end of stream
    ASSERT_TRUE(wait_until([&] {
      size_t ended = 0;
      for (const auto& session : pairing_status_snapshot(*b_.service).sessions) ended += session.state == State::Failed;
      return ended == failed.size() + 1;
    }));
    for (const auto& session : pairing_status_snapshot(*b_.service).sessions)
      if (std::find(failed.begin(), failed.end(), session.session_id) == failed.end()) failed.push_back(session.session_id);
  }
  const std::string text = log();
  EXPECT_LT(count_of(text, "incoming accepted source=127.0.0.1:"), static_cast<size_t>(kAttempts)) << "the per-source limit held nothing back";
  for (const auto& id : failed) EXPECT_EQ(count_of(text, "session=" + id + " failed detail=ERR_PAIRING_IO: "), 1u) << id;
}

TEST_F(PairingSessions, StopEndsTheListenerAndWaitingSessions) {
  ASSERT_TRUE(start());
  both_awaiting();
  b_.service->listener_stop = true;
  ASSERT_TRUE(b_.reaches(State::Expired));
  EXPECT_TRUE(b_.service->listener_ready);  // unchanged
  ASSERT_TRUE(wait_until([&] {
    return !platform::TcpStream::connect(platform::SocketAddress(asio::ip::make_address("127.0.0.1"), b_.port), 500ms);
  }));
}

// The service's stop ends every pairing thread before it returns, whatever each one waits on (the
// user's decision, a peer that says nothing in the handshake), the peer sees the connection
// close, and the application hears nothing from the service afterwards.
TEST_F(PairingSessions, ServiceStopJoinsEveryThreadAndEmitsNothingAfter) {
  ASSERT_TRUE(start());
  both_awaiting();
  auto silent = platform::TcpStream::connect(platform::SocketAddress(asio::ip::make_address("127.0.0.1"), a_.port), 2000ms);
  ASSERT_TRUE(silent);
  ASSERT_TRUE(wait_until([&] { return pairing_status_snapshot(*a_.service).sessions.size() == 2; }));
  stop_pairing_service(*a_.service);
  EXPECT_EQ(a_.service.use_count(), 1) << "a pairing thread still holds the service";
  for (const auto& s : pairing_status_snapshot(*a_.service).sessions) EXPECT_EQ(s.state, State::Expired) << s.session_id;
  ASSERT_TRUE(b_.reaches(State::Rejected)) << "the peer is not told the connection closed";

  const size_t emitted = a_.app.emitter.count(kPairingStatusEvent);
  record_listener_error(*a_.service, "ERR_PAIRING_LISTENER: after the stop");
  EXPECT_FALSE(start()) << "a new session once stopped";
  EXPECT_EQ(a_.app.emitter.count(kPairingStatusEvent), emitted) << "emitted after the stop";
  stop_pairing_service(*a_.service);  // again: nothing left to do
}

// An outgoing pairing whose connect is still pending (the peer's accept queue is full) ends at
// the service's stop, as expired, instead of waiting out the connect timeout.
TEST(PairingListener, StopEndsAnOutgoingConnectStillPending) {
  LoneInstallation here;
  ASSERT_TRUE(here.identity);
  auto& dir = here.dir;
  auto& app = here.app;
  const auto& identity = here.identity;
  auto full = platform::TcpListener::bind_any(0, 0);
  ASSERT_TRUE(full);
  const uint16_t port = full->local_port();
  auto first = platform::TcpStream::connect(platform::SocketAddress(asio::ip::make_address("127.0.0.1"), port), 2000ms);
  ASSERT_TRUE(first) << "the one place in the accept queue";
  PairingServiceOptions options;
  options.listen_port = 0;
  options.peer_port = port;
  auto service = start_pairing_listener(dir.path(), identity, &app, options);
  const std::string endpoint = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(start_outgoing_pairing(service, "disc-full", {endpoint}, std::nullopt, std::nullopt));
  ASSERT_TRUE(wait_until([&] {
    return platform::read_file(dir.path() / "logs" / "app" / "app.log").value_or("").find("connect_attempt endpoint=" + endpoint) !=
           std::string::npos;
  }));
  stop_pairing_service(*service);
  EXPECT_EQ(service.use_count(), 1);
  const auto sessions = pairing_status_snapshot(*service).sessions;
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].state, State::Expired) << sessions[0].error.value_or("");
}

// Another program holds the pairing port at start: pairing is unavailable and says why, the
// bind is tried again, and once the port is free the listener takes connections.
TEST(PairingListener, PortHeldThenFreedAndUnreadableStore) {
  LoneInstallation here;
  ASSERT_TRUE(here.identity);
  auto& dir = here.dir;
  auto& app = here.app;
  const auto& identity = here.identity;

  auto holder = platform::TcpListener::bind_any(0);
  ASSERT_TRUE(holder);
  PairingServiceOptions options;
  options.listen_port = holder->local_port();
  auto service = start_pairing_listener(dir.path(), identity, &app, options);
  EXPECT_FALSE(service->listener_ready);
  // This computer's announcement follows the listener; a neighbour reads its pairing_ready.
  auto bus = net::mdns::MemoryBus::create();
  auto announcer = discover_on(bus, "10.213.0.11", service->listener_ready);
  discovery::follow_pairing_listener(announcer, *service);
  auto neighbour = discover_on(bus, "10.213.0.12", true);
  auto announced_ready = [&]() -> std::optional<bool> {
    auto devices = neighbour->scan_lan_body().devices;
    if (devices.size() != 1) return std::nullopt;
    return devices[0].pairing_ready;
  };
  EXPECT_TRUE(wait_until([&] { return announced_ready() == false; }));
  const auto error = listener_error_snapshot(*service);
  ASSERT_TRUE(error);
  EXPECT_THAT(*error, HasSubstr("cannot listen on pairing port " + std::to_string(options.listen_port) + ": "));
  EXPECT_THAT(*error, HasSubstr("Address already in use"));
  for (unsigned char c : *error) EXPECT_LT(c, 0x80) << "no text of one language: " << *error;
  const auto status = to_json(pairing_status_snapshot(*service));
  EXPECT_EQ(status["listenerPortInUse"], options.listen_port);
  EXPECT_GE(app.emitter.count(kPairingStatusEvent), 1u);
  auto refused = start_outgoing_pairing(service, "disc-1", {"10.0.0.1:24816"}, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), PairingError::unavailable(*error));
  EXPECT_EQ(pairing_command_error(refused.error()), "ERR_PAIRING_SERVICE_UNAVAILABLE");

  holder->close();
  ASSERT_TRUE(wait_until([&] { return service->listener_ready.load(); }, 30000ms)) << "the bind is tried again";
  EXPECT_FALSE(listener_error_snapshot(*service));
  EXPECT_TRUE(to_json(pairing_status_snapshot(*service))["listenerPortInUse"].is_null());
  EXPECT_EQ(service->bound_port, options.listen_port);
  EXPECT_TRUE(wait_until([&] { return announced_ready() == true; })) << "the announcement still says not ready";
  auto client = platform::TcpStream::connect(platform::SocketAddress(asio::ip::make_address("127.0.0.1"), options.listen_port), 2000ms);
  ASSERT_TRUE(client);
  EXPECT_TRUE(wait_until([&] { return pairing_status_snapshot(*service).sessions.size() == 1; }));
  const std::string text = platform::read_file(dir.path() / "logs" / "app" / "app.log").value_or("");
  EXPECT_EQ(count_of(text, "listener failed error="), 1u) << "a failure that repeats is logged once";
  EXPECT_THAT(text, HasSubstr("listener ready port=" + std::to_string(options.listen_port)));
  // A listener that fails is announced as not ready again.
  record_listener_error(*service, "ERR_PAIRING_LISTENER: the pairing listener stopped: test");
  EXPECT_TRUE(wait_until([&] { return announced_ready() == false; })) << "the announcement still says ready";
  client->close();
  service->listener_stop = true;
  EXPECT_TRUE(wait_until([&] { return service.use_count() == 1; }, 15000ms));

  // A stop while the port is still held ends the waiting thread.
  auto holder2 = platform::TcpListener::bind_any(0);
  ASSERT_TRUE(holder2);
  options.listen_port = holder2->local_port();
  auto waiting = start_pairing_listener(dir.path(), identity, &app, options);
  ASSERT_FALSE(waiting->listener_ready);
  waiting->listener_stop = true;
  EXPECT_TRUE(wait_until([&] { return waiting.use_count() == 1; }, 15000ms));

  // A store that cannot be read: no store, no listener.
  testing::TempDir broken;
  std::filesystem::create_directories(broken.path() / kTrustedStoreFile);
  options.listen_port = 0;
  auto without_store = start_pairing_listener(broken.path(), identity, &app, options);
  EXPECT_FALSE(without_store->trusted_store);
  EXPECT_FALSE(without_store->listener_ready);
  EXPECT_EQ(without_store->bound_port, 0);
  ASSERT_TRUE(listener_error_snapshot(*without_store));
  EXPECT_THAT(*listener_error_snapshot(*without_store), HasSubstr("ERR_PAIRING_IO: "));
  EXPECT_EQ(start_outgoing_pairing(without_store, "disc-1", {"10.0.0.1:24816"}, std::nullopt, std::nullopt).error(),
            PairingError::unavailable(*listener_error_snapshot(*without_store)));
}

}  // namespace
}  // namespace danvelo::pairing

namespace danvelo::pairing {
namespace {

// Takes every free descriptor below the current limit but one.
std::vector<int> take_all_descriptors_but_one() {
  std::vector<int> held;
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    held.push_back(fd);
  }
  if (!held.empty()) {
    ::close(held.back());
    held.pop_back();
  }
  return held;
}

TEST(PairingListener, RetriesAcceptWhileOutOfDescriptors) {
  LoneInstallation here;
  ASSERT_TRUE(here.identity);
  auto& dir = here.dir;
  auto& app = here.app;
  const auto& identity = here.identity;
  PairingServiceOptions options;
  options.listen_port = 0;
  auto service = start_pairing_listener(dir.path(), identity, &app, options);
  ASSERT_TRUE(service->listener_ready);
  diagnostics::log_line("pairing", "test marker");  // the log file is open before the limit
  // Read through a descriptor opened now: none is left to open one while the limit holds.
  const auto log_path = dir.path() / "logs" / "app" / "app.log";
  const int log_fd = ::open(log_path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(log_fd, 0);
  auto log_has = [&](const std::string& needle) {
    std::string text;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(log_fd, buf, sizeof buf, at);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return text.find(needle) != std::string::npos;
  };

  // Room for the client's socket and none for the listener to accept it with.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> held = take_all_descriptors_but_one();
  auto client = platform::TcpStream::connect(platform::SocketAddress(asio::ip::make_address("127.0.0.1"), service->bound_port), 2000ms);
  const bool connected = client.has_value();
  // The listener wakes for the connection and its accept fails for want of a descriptor.
  const bool retried = connected && wait_until([&] { return log_has("listener accept_retry error="); }, 30000ms);
  const bool ready_while_exhausted = service->listener_ready;
  for (int fd : held) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ::close(log_fd);
  ASSERT_TRUE(connected);
  EXPECT_TRUE(retried);
  EXPECT_TRUE(ready_while_exhausted);
  EXPECT_FALSE(listener_error_snapshot(*service));
  // Once descriptors are back the waiting connection is taken.
  EXPECT_TRUE(wait_until([&] { return pairing_status_snapshot(*service).sessions.size() == 1; }, 30000ms));

  client->close();
  service->listener_stop = true;
  EXPECT_TRUE(wait_until([&] { return service.use_count() == 1; }, 15000ms));
}

}  // namespace
}  // namespace danvelo::pairing

namespace danvelo::pairing {
namespace {

// The voluntary context switches of every thread named `name`, and how many there are.
std::pair<uint64_t, size_t> thread_switches(const std::string& name) {
  uint64_t switches = 0;
  size_t threads = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm = platform::read_file(task.path() / "comm").value_or("");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm != name) continue;
    ++threads;
    const std::string status = platform::read_file(task.path() / "status").value_or("");
    const auto at = status.find("voluntary_ctxt_switches:");
    if (at != std::string::npos) switches += std::stoull(status.substr(at + 24));
  }
  return {switches, threads};
}

// Whether every thread named `name` is inside poll(2) now: the kernel's record of the system call
// each thread is blocked in.
bool threads_in_poll(const std::string& name) {
  size_t found = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm = platform::read_file(task.path() / "comm").value_or("");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm != name) continue;
    ++found;
    const std::string call = platform::read_file(task.path() / "syscall").value_or("");
    const auto nr = call.substr(0, call.find(' '));
    if (nr != std::to_string(SYS_poll) && nr != std::to_string(SYS_ppoll)) return false;
  }
  return found > 0;
}

// An idle listener sleeps until a connection or the stop comes; both wake it.
TEST(PairingListener, IdleListenerWakesOnlyForAConnectionOrTheStop) {
  LoneInstallation here;
  ASSERT_TRUE(here.identity);
  auto& dir = here.dir;
  auto& app = here.app;
  const auto& identity = here.identity;
  PairingServiceOptions options;
  options.listen_port = 0;
  auto service = start_pairing_listener(dir.path(), identity, &app, options);
  ASSERT_TRUE(service->listener_ready);
  const std::string name = std::string("danvelo-pairing-listener").substr(0, 15);
  ASSERT_TRUE(wait_until([&] { return thread_switches(name).second == 1; }));
  // Settled once it sleeps in poll; from then on nothing but a connection or the stop may wake
  // it, however busy the machine is.
  ASSERT_TRUE(wait_until([&] { return threads_in_poll(name); }));
  const uint64_t settled = thread_switches(name).first;
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(thread_switches(name).first, settled) << "woke without work";
  EXPECT_TRUE(threads_in_poll(name));

  auto client = platform::TcpStream::connect(platform::SocketAddress(asio::ip::make_address("127.0.0.1"), service->bound_port), 2000ms);
  ASSERT_TRUE(client);
  EXPECT_TRUE(wait_until([&] { return pairing_status_snapshot(*service).sessions.size() == 1; }));
  client->close();
  service->listener_stop = true;
  EXPECT_TRUE(wait_until([&] { return thread_switches(name).second == 0; }));
  EXPECT_TRUE(wait_until([&] { return service.use_count() == 1; }, 15000ms));
}

}  // namespace
}  // namespace danvelo::pairing

namespace danvelo::pairing {
namespace {

// A computer whose data folder is read-only (or full) cannot keep the trust: it rejects instead
// of confirming, so neither side ends paired, and each says why. Whichever side confirms first.
TEST(PairingReadOnlyFolder, NeitherSideEndsPairedAndBothNameTheReason) {
  struct Case {
    const char* name;
    bool responder_read_only;
    bool read_only_side_confirms_first;
    bool full_disk;  // instead of read-only
    const char* reason;
  };
  for (const Case& c : {Case{"read-only responder, the other confirms first", true, false, false, "Read-only file system"},
                        Case{"read-only initiator, it confirms first", false, true, false, "Read-only file system"},
                        Case{"full responder", true, false, true, "No space left on device"}}) {
    SCOPED_TRACE(c.name);
    const int rc = testing::run_with_own_mounts([&] {
      auto sim = platform::sim::install_sim_platform();
      testing::TempDir logs;
      sim.env->set("CHRONIK_DIR", logs.path().string());
      diagnostics::reset_logging_for_test();
      platform::sim::SimKeyProtection protection;
      {
        Node a{"Desk A", protection};
        Node b{"Desk B", protection};
        Node& stuck = c.responder_read_only ? b : a;
        Node& other = c.responder_read_only ? a : b;
        if (c.full_disk) {
          testing::mount_small_disk(stuck.dir.path(), 64 * 1024);
          testing::fill_disk(stuck.dir.path());
        } else {
          testing::make_read_only(stuck.dir.path());
        }
        a.start(b.port);
        b.start(a.port);
        ASSERT_TRUE(start_outgoing_pairing(a.service, "disc-b", {b.endpoint()}, std::nullopt, b.device_id()));
        ASSERT_TRUE(a.reaches(State::AwaitingConfirmation));
        ASSERT_TRUE(b.reaches(State::AwaitingConfirmation));
        Node& first = c.read_only_side_confirms_first ? stuck : other;
        Node& second = c.read_only_side_confirms_first ? other : stuck;
        (void)confirm_pairing_session(*first.service, first.only_session()->session_id);
        if (!c.read_only_side_confirms_first) {
          ASSERT_TRUE(first.reaches(State::LocalConfirmed));
        }
        (void)confirm_pairing_session(*second.service, second.only_session()->session_id);

        ASSERT_TRUE(stuck.reaches(State::Rejected));
        ASSERT_TRUE(other.reaches(State::Rejected));
        EXPECT_EQ(stuck.only_session()->error_code, "trust_not_saved");
        EXPECT_EQ(other.only_session()->error_code, "peer_trust_not_saved");
        EXPECT_THAT(stuck.only_session()->error.value_or(""), HasSubstr(c.reason));
        EXPECT_THAT(other.only_session()->error.value_or(""), HasSubstr(c.reason));
        EXPECT_TRUE(stuck.trusted().empty());
        EXPECT_TRUE(other.trusted().empty()) << "the writable side keeps no one-sided trust";
        a.stop();
        b.stop();
        ASSERT_EQ(::umount2(stuck.dir.path().c_str(), MNT_DETACH), 0);
      }
      diagnostics::reset_logging_for_test();
      platform::reset();
    });
    if (rc == testing::kNoOwnMounts) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(rc, 0);
  }
}

}  // namespace
}  // namespace danvelo::pairing
