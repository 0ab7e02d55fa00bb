// Two complete transport services in one process on the real QUIC backend over 127.0.0.1: one
// dials the other, both authenticate and agree the control protocol, the dialler takes the
// peer's input lease and a key pressed and released under it reaches the peer's desktop.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "control/control_session.h"
#include "control/handoff_service.h"
#include "control/leased_input.h"
#include "input/injector.h"
#include "platform/desktop.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_key_protection.h"
#include "transport/outgoing_session.h"
#include "transport/session_lifecycle.h"
#include "transport/transport_disconnect.h"
#include "transport/transport_endpoint.h"
#include "transport/cuttable_relay.h"
#include "transport/transport_fixture.h"
#include "transport/transport_status.h"

namespace danvelo::transport {
namespace {
using testing::CuttableRelay;

struct Device {
  ::danvelo::testing::TempDir dir;
  std::shared_ptr<identity::IdentityStore> identity;
  std::shared_ptr<pairing::TrustedDeviceStore> store;
  explicit Device(const base::Clock& clock) {
    platform::sim::SimKeyProtection protection;
    identity = std::make_shared<identity::IdentityStore>(*identity::load_or_create_identity(dir.path(), protection, clock));
    store = *pairing::load_trusted_store(dir.path());
  }
  pairing::PublicKeyBytes key() const { return identity::device_public_identity(*identity)->public_key; }
  std::string device_id() const { return identity::derive_device_id(key()).device_id; }
};

class SessionLoopbackTest : public testing::TransportFixture {
 public:
  void SetUp() override {
    TransportFixture::SetUp();
    desk = platform::sim::install_sim_desktop();
    input::reset_injector_state_for_test();
  }
  void TearDown() override {
    for (auto& s : services) shutdown_transport_endpoint(*s);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    services.clear();
    platform::reset_desktop();
    input::reset_injector_state_for_test();
    TransportFixture::TearDown();
  }
  TransportServiceHandle start(Device& device, std::string bind_address = "127.0.0.1", TransportHooks hooks = {}) {
    TransportServiceOptions options;
    options.bind_address = std::move(bind_address);
    options.port = 0;
    options.hooks = std::move(hooks);
    install_session_lifecycle(options.hooks);
    pairing::PairingServiceOptions popts;
    popts.clock = &clock_;
    auto pairing = std::make_shared<pairing::PairingService>(&app_, device.identity, device.store, "123456789", popts);
    pairings.push_back(pairing);
    auto s = start_transport_service(rt_.executor(), &app_, device.identity, pairing, std::move(options));
    services.push_back(s);
    EXPECT_TRUE(wait_until([&] { return port_of(*s) != 0; }));
    return s;
  }
  static uint16_t port_of(TransportService& s) {
    auto slot = s.endpoint_slot.lock();
    return slot && **slot ? (**slot)->endpoint->local_port() : 0;
  }
  template <class F>
  bool wait_until(F done, int ms = 10000) {
    for (int i = 0; i < ms; ++i) {
      if (done()) return true;  // as soon as seen: a later look may find it passed
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }
  static std::optional<TransportSession> only(TransportService& s) {
    auto r = collect_transport_sessions(s);
    if (r.size() != 1) return std::nullopt;
    return r.front();
  }
  static size_t sessions_in(TransportService& s, TransportSessionState state) {
    size_t n = 0;
    for (const auto& r : collect_transport_sessions(s)) n += r.state == state;
    return n;
  }
  static bool authenticated(TransportService& s) {
    auto r = only(s);
    return r && r->state == TransportSessionState::Authenticated;
  }

  std::shared_ptr<platform::sim::SimDesktop> desk;
  std::vector<pairing::PairingServiceHandle> pairings;
  std::vector<TransportServiceHandle> services;
};

TEST_F(SessionLoopbackTest, TwoServicesConnectAuthenticateAndExchangeALeasedKey) {
  Device a(clock_), b(clock_);
  ASSERT_TRUE(pairing::save_trusted_device(*a.store, b.key(), "Bravo", 1));
  ASSERT_TRUE(pairing::save_trusted_device(*b.store, a.key(), "Alpha", 1));
  auto sa = start(a);
  auto sb = start(b);
  ASSERT_NE(port_of(*sa), port_of(*sb));
  auto status = connect_transport_endpoint(sa, "127.0.0.1:" + std::to_string(port_of(*sb)), "bravo-discovery");
  ASSERT_TRUE(status) << status.error();
  ASSERT_TRUE(wait_until([&] { return authenticated(*sa) && authenticated(*sb); })) << log();
  const auto ra = *only(*sa);
  const auto rb = *only(*sb);
  ASSERT_TRUE(ra.protocol && rb.protocol);
  EXPECT_EQ(ra.protocol->major, 1);
  EXPECT_EQ(ra.protocol->minor, 6);
  EXPECT_EQ(ra.protocol->capabilities, rb.protocol->capabilities);
  EXPECT_TRUE(ra.remote_runtime && rb.remote_runtime);

  auto handed = rt_.block_on(control::request_pointer_handoff(sa, ra.session_id, 1, 1, 0.5));
  ASSERT_TRUE(handed) << handed.error();
  std::shared_ptr<control::ControlSession> control;
  {
    auto live = sa->live.lock();
    control = (*live)->at(ra.session_id).control;
  }
  desk->clear_injected();
  uint64_t sequence = 0;
  for (bool pressed : {true, false}) {
    input::InputEvent event{++sequence, sequence * 1000, input::Key{input::WindowsScanKey{0x1E, false}, pressed}};
    auto sent = rt_.block_on(control::send_leased_input(control, 1, event));
    ASSERT_TRUE(sent) << sent.error().display();
  }
  ASSERT_TRUE(wait_until([&] { return desk->injected().size() >= 2; }));
  auto records = desk->injected();
  ASSERT_EQ(records.size(), 2u);
  auto* down = std::get_if<platform::KeyboardInput>(&records[0]);
  auto* up = std::get_if<platform::KeyboardInput>(&records[1]);
  ASSERT_TRUE(down && up);
  EXPECT_EQ(down->scan, 0x1E);
  EXPECT_EQ(down->flags & platform::kKeyUp, 0u);
  EXPECT_EQ(up->flags & platform::kKeyUp, platform::kKeyUp);

  auto closed = rt_.block_on(disconnect_transport_session(sa, ra.session_id));
  ASSERT_TRUE(closed) << closed.error();
  ASSERT_TRUE(wait_until([&] { return only(*sb)->state == TransportSessionState::Closed; }));
  EXPECT_EQ(only(*sb)->close_reason, SessionCloseReason::RemoteUserDisconnect);
  EXPECT_EQ(only(*sa)->close_reason, SessionCloseReason::UserDisconnect);
}

TEST_F(SessionLoopbackTest, DeletedTrustStopsThePeersInputAtOnceAndReleasesItsKeys) {
  Device a(clock_), b(clock_);
  ASSERT_TRUE(pairing::save_trusted_device(*a.store, b.key(), "Bravo", 1));
  ASSERT_TRUE(pairing::save_trusted_device(*b.store, a.key(), "Alpha", 1));
  auto sa = start(a);
  auto sb = start(b);
  ASSERT_TRUE(connect_transport_endpoint(sa, "127.0.0.1:" + std::to_string(port_of(*sb)), "bravo-discovery"));
  ASSERT_TRUE(wait_until([&] { return authenticated(*sa) && authenticated(*sb); })) << log();
  const auto ra = *only(*sa);
  ASSERT_TRUE(rt_.block_on(control::request_pointer_handoff(sa, ra.session_id, 1, 1, 0.5)));
  std::shared_ptr<control::ControlSession> control = (*sa->live.lock())->at(ra.session_id).control;
  uint64_t sequence = 0;
  auto press = [&](uint8_t scan) {
    input::InputEvent event{++sequence, sequence * 1000, input::Key{input::WindowsScanKey{scan, false}, true}};
    return rt_.block_on(control::send_leased_input(control, 1, event));
  };
  desk->clear_injected();
  ASSERT_TRUE(press(0x1E));
  ASSERT_TRUE(wait_until([&] { return desk->injected().size() == 1; }));

  // B deletes A: the held key comes up before the deletion returns, and what A still sends,
  // before it hears of the revocation, is never injected.
  desk->clear_injected();
  ASSERT_TRUE(pairing::remove_trusted_device(*b.store, a.device_id()));
  revoke_device_sessions(sb, a.device_id());
  const auto released = desk->injected();
  for (uint8_t scan = 0x10; scan < 0x18; ++scan) (void)press(scan);
  ASSERT_TRUE(wait_until([&] { return only(*sa)->state == TransportSessionState::Closed; })) << log();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(released.size(), 1u);
  auto* up = std::get_if<platform::KeyboardInput>(&released[0]);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->scan, 0x1E);
  EXPECT_EQ(up->flags & platform::kKeyUp, platform::kKeyUp);
  EXPECT_EQ(desk->injected().size(), 1u) << "nothing after the deletion but the release";
  EXPECT_EQ(only(*sb)->close_reason, SessionCloseReason::TrustRevoked);
}

// The link dies under a held lease: the controlled side drops the lease (its keys come up) and
// ends its session, which the controller cannot hear of. The controller gives its lease up on
// the silent peer and ends the session too, so its retry starts at once instead of after the
// QUIC idle timeout (10 s), and succeeds once the link is back.
TEST_F(SessionLoopbackTest, ALeaseLostOnADeadLinkEndsTheControllersSessionAndItsRetryStartsAtOnce) {
  Device a(clock_), b(clock_);
  ASSERT_TRUE(pairing::save_trusted_device(*a.store, b.key(), "Bravo", 1));
  ASSERT_TRUE(pairing::save_trusted_device(*b.store, a.key(), "Alpha", 1));
  auto sa = start(a);
  auto sb = start(b);
  CuttableRelay relay(port_of(*sb));
  ASSERT_TRUE(connect_transport_endpoint(sa, relay.address(), "bravo-discovery"));
  ASSERT_TRUE(wait_until([&] { return authenticated(*sa) && authenticated(*sb); })) << log();
  const auto ra = *only(*sa);
  ASSERT_TRUE(rt_.block_on(control::request_pointer_handoff(sa, ra.session_id, 1, 1, 0.5)));
  std::shared_ptr<control::ControlSession> control = (*sa->live.lock())->at(ra.session_id).control;
  desk->clear_injected();
  input::InputEvent press{1, 1000, input::Key{input::WindowsScanKey{0x1E, false}, true}};
  ASSERT_TRUE(rt_.block_on(control::send_leased_input(control, 1, press)));
  ASSERT_TRUE(wait_until([&] { return desk->injected().size() == 1; }));
  desk->clear_injected();

  relay.cut(true);
  auto retrying = [&] {
    auto r = only(*sa);
    return r && r->state == TransportSessionState::Connecting && r->error &&
           r->error->find("ERR_TRANSPORT_RECONNECTING") != std::string::npos;
  };
  // Noticed by the lease given up on a silent peer, not at the later heartbeat silence limit.
  ASSERT_TRUE(wait_until(retrying, 30000)) << log();
  EXPECT_NE(log().find("event=lease_lost_peer_silent"), std::string::npos);
  ASSERT_TRUE(wait_until([&] { return !desk->injected().empty(); })) << "the held key comes up on the controlled side";
  const auto released = desk->injected();
  auto* up = std::get_if<platform::KeyboardInput>(&released[0]);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->scan, 0x1E);
  EXPECT_EQ(up->flags & platform::kKeyUp, platform::kKeyUp);

  relay.cut(false);
  auto b_authenticated = [&] {
    auto all = collect_transport_sessions(*sb);
    return std::ranges::count_if(all, [](const auto& r) { return r.state == TransportSessionState::Authenticated; }) == 1;
  };
  ASSERT_TRUE(wait_until([&] { return authenticated(*sa) && b_authenticated(); }, 15000)) << log();
  EXPECT_NE(only(*sa)->generation, ra.generation);
}

// Each outage has its own retry ladder: one session survives more outages in a row than one
// ladder has retries, each noticed by the lease given up on the silent peer.
TEST_F(SessionLoopbackTest, OneSessionComesBackAfterEachOfFourOutages) {
  Device a(clock_), b(clock_);
  ASSERT_TRUE(pairing::save_trusted_device(*a.store, b.key(), "Bravo", 1));
  ASSERT_TRUE(pairing::save_trusted_device(*b.store, a.key(), "Alpha", 1));
  auto sa = start(a);
  auto sb = start(b);
  CuttableRelay relay(port_of(*sb));
  ASSERT_TRUE(connect_transport_endpoint(sa, relay.address(), "bravo-discovery"));
  auto b_authenticated = [&] {
    auto all = collect_transport_sessions(*sb);
    return std::ranges::count_if(all, [](const auto& r) { return r.state == TransportSessionState::Authenticated; }) == 1;
  };
  ASSERT_TRUE(wait_until([&] { return authenticated(*sa) && b_authenticated(); })) << log();
  const std::string session_id = only(*sa)->session_id;
  for (int outage = 1; outage <= 4; ++outage) {
    SCOPED_TRACE(outage);
    const auto before = *only(*sa);
    ASSERT_TRUE(rt_.block_on(control::request_pointer_handoff(sa, before.session_id, 1, 1, 0.5))) << log();
    relay.cut(true);
    ASSERT_TRUE(wait_until([&] {
      auto r = only(*sa);
      return r && r->state == TransportSessionState::Connecting && r->error &&
             r->error->find("ERR_TRANSPORT_RECONNECTING") != std::string::npos;
    }, 30000)) << log();
    relay.cut(false);
    ASSERT_TRUE(wait_until([&] { return authenticated(*sa) && b_authenticated(); }, 30000)) << log();
    EXPECT_EQ(only(*sa)->session_id, session_id);
  }
  EXPECT_EQ(log().find("event=outgoing_failed"), std::string::npos) << log();
}

// Hosts that are not paired, one QUIC endpoint each on its own 127.0.0.x address: each holds a
// silent attempt against `target` (handshake done, nothing proven) and dials again soon after it
// ends, until stopped.
class SilentHolders {
 public:
  SilentHolders(base::Runtime& rt, const std::string& target, int count) : shared_(std::make_shared<Shared>()) {
    for (int i = 0; i < count; ++i) {
      auto e = net::quic::make_endpoint(rt.executor(), transport_endpoint_config("127.0.0." + std::to_string(10 + i), 0));
      EXPECT_TRUE(e) << (e ? "" : e.error().text);
      if (!e) continue;
      endpoints_.push_back(*e);
      shared_->running.fetch_add(1);
      asio::co_spawn(rt.executor(), hold(*e, target, shared_), asio::detached);
    }
  }
  ~SilentHolders() {
    shared_->stop.store(true);
    for (auto& e : endpoints_) e->close();
    for (int i = 0; i < 5000 && shared_->running.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  size_t handshakes() const { return shared_->handshakes.load(); }

 private:
  struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<size_t> handshakes{0};
    std::atomic<int> running{0};
  };
  static base::Task<void> hold(std::shared_ptr<net::quic::Endpoint> e, std::string target, std::shared_ptr<Shared> s) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (!s->stop.load()) {
      auto connected = co_await e->connect(target, std::string(kTransportServerName));
      if (connected) {
        s->handshakes.fetch_add(1);
        (void)co_await (*connected)->closed();
      }
      pause.expires_after(std::chrono::milliseconds(50));
      (void)co_await pause.async_wait(base::as_tuple_task);
    }
    s->running.fetch_sub(1);
  }
  std::shared_ptr<Shared> shared_;
  std::vector<std::shared_ptr<net::quic::Endpoint>> endpoints_;
};

size_t unproven_incoming(TransportService& s) {
  size_t n = 0;
  for (const auto& r : collect_transport_sessions(s))
    n += r.direction == TransportDirection::Incoming &&
         (r.state == TransportSessionState::Connecting || r.state == TransportSessionState::Authenticating);
  return n;
}

// Twenty unpaired hosts keep A's budget of unproven attempts full, each address named by an
// announcement that copies B's device id, and churn: their attempts time out and evict one
// another. B, from an address A has never seen it at, dials A and authenticates on its first
// attempt; later B's address is known from the session it proved and B gets through again.
TEST_F(SessionLoopbackTest, ATrustedPeerAuthenticatesPastTwentySilentAttempts) {
  Device a(clock_), b(clock_);
  ASSERT_TRUE(pairing::save_trusted_device(*a.store, b.key(), "Bravo", 1));
  ASSERT_TRUE(pairing::save_trusted_device(*b.store, a.key(), "Alpha", 1));
  TransportHooks hooks;
  hooks.announcements_naming = [bravo = b.device_id()](const std::string& ip) {
    std::vector<AnnouncedName> names;
    if (ip != "127.0.0.2") names.push_back({"disc-mallory-" + ip, bravo});
    return names;
  };
  auto sa = start(a, "127.0.0.1", hooks);
  auto sb = start(b, "127.0.0.2");
  const std::string target = "127.0.0.1:" + std::to_string(port_of(*sa));
  SilentHolders holders(rt_, target, 20);
  ASSERT_TRUE(wait_until([&] { return unproven_incoming(*sa) >= kMaxUnprovenIncoming && holders.handshakes() >= 20; }))
      << unproven_incoming(*sa) << " unproven, " << holders.handshakes() << " handshakes";
  auto churned = [&] {
    size_t ended = 0;
    for (const auto& r : collect_transport_sessions(*sa))
      ended += r.direction == TransportDirection::Incoming && r.state == TransportSessionState::Failed;
    return ended >= 4;
  };
  ASSERT_TRUE(wait_until(churned, 15000)) << "the first silent attempts did not end";

  auto authenticated_both = [&] {
    auto in = sessions_in(*sa, TransportSessionState::Authenticated);
    auto out = sessions_in(*sb, TransportSessionState::Authenticated);
    return in == 1 && out == 1;
  };
  for (bool first : {true, false}) {
    SCOPED_TRACE(first ? "new address" : "proven");
    ASSERT_TRUE(connect_transport_endpoint(sb, target, "alpha-discovery"));
    ASSERT_TRUE(wait_until(authenticated_both)) << log();
    EXPECT_EQ(log().find("event=session_retry"), std::string::npos) << "B got through on its first attempt";
    EXPECT_LE(unproven_incoming(*sa), kMaxHeldIncoming);
    if (!first) break;
    std::string id;
    for (const auto& r : collect_transport_sessions(*sb))
      if (r.state == TransportSessionState::Authenticated) id = r.session_id;
    ASSERT_TRUE(rt_.block_on(disconnect_transport_session(sb, id)));
    ASSERT_TRUE(wait_until([&] { return sessions_in(*sa, TransportSessionState::Authenticated) == 0; }));
  }
}

}  // namespace
}  // namespace danvelo::transport
