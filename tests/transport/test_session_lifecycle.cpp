// Session lifecycle on the in-memory QUIC twin with a manual clock: both handshake directions,
// the stage limits, the retry ladder, the end of a session on both sides, and the status ticker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <thread>

#include "base/async_task.h"
#include "control/control_clock.h"
#include "control/heartbeat.h"
#include "net/quic/sim_quic.h"
#include "platform/sim/sim_key_protection.h"
#include "transport/incoming_session.h"
#include "transport/outgoing_session.h"
#include "transport/session_lifecycle.h"
#include "transport/session_receivers.h"
#include "transport/session_stages.h"
#include "transport/transport_disconnect.h"
#include "transport/transport_auth.h"
#include "transport/transport_endpoint.h"
#include "transport/transport_fixture.h"

namespace danvelo::transport {
namespace {
using ::testing::HasSubstr;
using ::testing::Not;

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(RetryRule, MarkersRetriesAndClosed) {
  struct Case {
    std::string error;
    uint32_t retries;
    bool closed;
    bool retryable;
  };
  const std::vector<Case> cases = {
      {"ERR_TRANSPORT_CONNECT: timed out", 0, false, true},
      {"ERR_TRANSPORT_UNTRUSTED_DEVICE", 2, false, true},
      {"ERR_TRUSTED_STORE_UNAVAILABLE", 0, false, true},
      {"ERR_TRANSPORT_CONTROL_TRANSPORT: ERR_TRANSPORT_HEARTBEAT_TIMEOUT", 1, false, true},
      {"ERR_TRANSPORT_AUTH_TIMEOUT", 3, false, false},
      {"ERR_TRANSPORT_AUTH_TIMEOUT", 0, true, false},
      {"ERR_TRANSPORT_CONTROL_FRAME: 控制帧无效：magic", 0, false, false},
      {"closed by peer: 100: user_disconnect", 0, false, false},
      {"对端身份不在可信设备库", 0, false, false},
      {"x QUIC 认证消息无效 y", 0, false, false},
      {"本机身份不可用", 0, false, false},
      {"可信设备库不可用", 0, false, false},
      {"输入注入失败", 0, false, false},
      {"鼠标 Datagram 无效", 0, false, false},
      {"鼠标位移注入失败", 0, false, false},
      {"主动断开", 0, false, false},
      {"USER_DISCONNECT", 0, false, true},  // case-sensitive
  };
  for (const auto& c : cases) EXPECT_EQ(is_retryable_session_error(c.error, c.retries, c.closed), c.retryable) << c.error;
}

TEST(RttMicros, ConvertsAndClampsNegative) {
  EXPECT_EQ(rtt_micros(std::chrono::nanoseconds(1'500'999)), 1500u);
  EXPECT_EQ(rtt_micros(std::chrono::seconds(3)), 3'000'000u);
  EXPECT_EQ(rtt_micros(std::chrono::nanoseconds(-5)), 0u);
}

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

// An attempt whose handshake never completes.
class StalledIncoming final : public net::quic::Incoming {
 public:
  std::string remote_address() const override { return "127.0.0.1:5000"; }
  std::string remote_ip() const override { return "127.0.0.1"; }
  base::Task<base::Result<std::shared_ptr<net::quic::Connection>>> accept() override {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(base::as_tuple_task);
    co_return base::fail("never");
  }
  void refuse() override {}
};

class LifecycleTest : public testing::TransportFixture {
 public:
  void SetUp() override {
    TransportFixture::SetUp();
    control::set_control_clock_for_test(clock);
  }
  void TearDown() override {
    for (auto& s : services) shutdown_transport_endpoint(*s);
    services.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    control::set_control_clock_for_test(nullptr);
    TransportFixture::TearDown();
  }

  // A started service of `device` on the twin; its port is in the endpoint slot once ready.
  TransportServiceHandle start(Device& device, TransportHooks hooks = {}) {
    if (!hooks.status_ticker) hooks.status_ticker = [](TransportServiceHandle) {};
    install_session_lifecycle(hooks);
    TransportServiceOptions options;
    options.port = 0;
    options.clock = &clock->clock();
    options.endpoint_factory = [this](const base::Executor& ex, const net::quic::EndpointConfig& c) {
      return net::quic::sim_endpoint(ex, c, net);
    };
    options.hooks = std::move(hooks);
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
  // Polls `done` until it was seen to hold, or until a guard against a hang runs out.
  template <class F>
  bool wait_until(F done) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= guard) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  static std::vector<TransportSession> records(TransportService& s) { return collect_transport_sessions(s); }
  static std::optional<TransportSession> only(TransportService& s) {
    auto r = records(s);
    if (r.size() != 1) return std::nullopt;
    return r.front();
  }
  static bool in_state(TransportService& s, TransportSessionState state) {
    auto r = only(s);
    return r && r->state == state;
  }
  void pair(Device& a, Device& b) {
    ASSERT_TRUE(pairing::save_trusted_device(*a.store, b.key(), "Bravo", 1));
    ASSERT_TRUE(pairing::save_trusted_device(*b.store, a.key(), "Alpha", 1));
  }
  // Moves the control clock by `step` at a time until `done`, for a wait that reads the clock
  // instead of sleeping on it (the twin's connect deadline). What `done` sees comes before any
  // sleep that follows it, so such a sleep sees the clock move by one step at most.
  template <class F>
  bool step_until(F done, std::chrono::milliseconds step) {
    return wait_until([&] {
      if (done()) return true;
      clock->advance(step);
      return false;
    });
  }
  // Lets one delay of the retry ladder pass: once the dialler sleeps on the clock for `delay`,
  // the clock moves by just that much.
  bool sleep_through(std::chrono::milliseconds delay) {
    if (!wait_until([&] { return clock->sleepers_until(clock->clock().now() + delay) > 0; })) return false;
    clock->advance(delay);
    return true;
  }

  std::shared_ptr<control::ManualControlClock> clock = std::make_shared<control::ManualControlClock>();
  std::shared_ptr<net::quic::SimNetwork> net = std::make_shared<net::quic::SimNetwork>(&clock->clock());
  std::vector<pairing::PairingServiceHandle> pairings;
  std::vector<TransportServiceHandle> services;
};

TEST_F(LifecycleTest, ConnectAuthenticatesBothSidesAndUserDisconnectEndsBoth) {
  Device a(clock_), b(clock_);
  pair(a, b);
  auto sa = start(a);
  auto sb = start(b);
  const std::string target = "127.0.0.1:" + std::to_string(port_of(*sb));
  auto status = connect_transport_endpoint(sa, target, "disc-b-0123456789");
  ASSERT_TRUE(status) << status.error();
  ASSERT_EQ(status->sessions.size(), 1u);
  EXPECT_EQ(status->sessions[0].state, TransportSessionState::Connecting);
  ASSERT_TRUE(wait_until([&] {
    return in_state(*sa, TransportSessionState::Authenticated) && in_state(*sb, TransportSessionState::Authenticated);
  }));
  auto ra = *only(*sa);
  auto rb = *only(*sb);
  EXPECT_EQ(ra.direction, TransportDirection::Outgoing);
  EXPECT_EQ(rb.direction, TransportDirection::Incoming);
  EXPECT_EQ(ra.remote_device_id, b.device_id());
  EXPECT_EQ(rb.remote_device_id, a.device_id());
  ASSERT_TRUE(ra.protocol && rb.protocol);
  EXPECT_EQ(ra.protocol->minor, 6);
  EXPECT_EQ(rb.protocol->capabilities.size(), 9u);
  ASSERT_TRUE(ra.remote_runtime);
  EXPECT_EQ(ra.remote_runtime->platform, "windows");

  // A second connect reuses the session in progress.
  auto again = connect_transport_endpoint(sa, target, "disc-b-0123456789");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->sessions.size(), 1u);
  EXPECT_THAT(log(), HasSubstr("reason=active_outgoing_session_exists"));

  // Both heartbeats first park on the manual clock, each until its next tick: a tick seen after
  // the closing flag would end the receivers and close the connection before the notice and its
  // acknowledgement pass.
  ASSERT_TRUE(wait_until([&] { return clock->sleepers_until(clock->clock().now() + control::kHeartbeatInterval) == 2; }));
  auto disconnect = base::spawn(rt_.executor(), disconnect_transport_session(sa, ra.session_id));
  ASSERT_TRUE(wait_until([&] { return disconnect.finished(); }));
  auto disconnected = rt_.block_on(disconnect.join());
  ASSERT_TRUE(disconnected && *disconnected);
  EXPECT_EQ((*disconnected)->sessions.at(0).state, TransportSessionState::Closed);
  ASSERT_TRUE(wait_until([&] {
    return in_state(*sa, TransportSessionState::Closed) && in_state(*sb, TransportSessionState::Closed);
  }));
  EXPECT_EQ(only(*sa)->close_reason, SessionCloseReason::UserDisconnect);
  EXPECT_EQ(only(*sb)->close_reason, SessionCloseReason::RemoteUserDisconnect);
  ASSERT_TRUE(wait_until([&] {
    const auto t = log();
    return count(t, "event=receivers_stopped") == 2 && count(t, "event=outgoing_finished") == 1;
  }));
  const auto text = log();
  EXPECT_EQ(count(text, "event=receivers_stopped session=" + ra.session_id.substr(0, 8) + " direction=Outgoing"), 1u);
  EXPECT_EQ(count(text, "event=receivers_stopped session=" + rb.session_id.substr(0, 8) + " direction=Incoming"), 1u);
  EXPECT_THAT(text, HasSubstr("event=outgoing_finished session=" + ra.session_id.substr(0, 8)));
  EXPECT_THAT(text, Not(HasSubstr("event=session_retry")));
  EXPECT_EQ(rt_.block_on(disconnect_transport_session(sa, ra.session_id)).error(), "ERR_TRANSPORT_NO_DISCONNECTABLE_SESSION");
}

TEST_F(LifecycleTest, DialTriesTheAddressesUntilTheAnnouncedDeviceAnswers) {
  // The first address belongs to another computer, paired or not, or nobody answers there: the
  // dial goes on to the next address (a silent one is left after kCandidateConnectWait, long
  // before the handshake's own timeout) and ends with the device it wanted, whatever the first
  // one proved.
  enum class First { PairedImpostor, UnpairedImpostor, Silent };
  const std::vector<std::pair<First, std::string>> table{
      {First::PairedImpostor, "ERR_TRANSPORT_WRONG_DEVICE"},
      {First::UnpairedImpostor, ""},
      {First::Silent, fmt::format("ERR_TRANSPORT_CONNECT: no answer within {} ms", kCandidateConnectWait.count())},
  };
  for (const auto& [first, error] : table) {
    SCOPED_TRACE(static_cast<int>(first));
    Device a(clock_), b(clock_), m(clock_);
    pair(a, b);
    if (first == First::PairedImpostor) pair(a, m);
    auto sa = start(a);
    auto sb = start(b);
    auto sm = start(m);
    const std::string to_m = first == First::Silent ? "127.0.0.1:9" : "127.0.0.1:" + std::to_string(port_of(*sm));
    const std::string to_b = "127.0.0.1:" + std::to_string(port_of(*sb));
    const size_t seen = log().size();
    ASSERT_TRUE(connect_transport_endpoint(sa, DialTarget{{to_m, to_b}, b.device_id()}, "disc-b"));
    if (first == First::Silent) {
      ASSERT_TRUE(wait_until([&] { return log().find("remote=" + to_m, seen) != std::string::npos; })) << log();
      const auto give_up = clock->clock().now() + kCandidateConnectWait;
      ASSERT_TRUE(wait_until([&] { return clock->sleepers_until(give_up) > 0; })) << "no wait for the silent address";
      clock->advance(kCandidateConnectWait);
    }
    ASSERT_TRUE(wait_until([&] {
      return in_state(*sa, TransportSessionState::Authenticated) && in_state(*sb, TransportSessionState::Authenticated);
    })) << static_cast<int>(first) << log();
    const auto ra = *only(*sa);
    EXPECT_EQ(ra.remote_device_id, b.device_id());
    EXPECT_EQ(ra.remote_address, to_b);
    for (const auto& r : records(*sm)) EXPECT_NE(r.state, TransportSessionState::Authenticated);
    const std::string id8 = ra.session_id.substr(0, 8);
    EXPECT_THAT(log(), HasSubstr(fmt::format("event=outgoing_address_failed session={} remote={} error={}", id8, to_m, error)));
    EXPECT_THAT(log(), Not(HasSubstr("event=session_retry session=" + id8)));
  }
}

TEST_F(LifecycleTest, ConnectRefusesBadTargetsAndAMissingEndpoint) {
  Device a(clock_);
  auto sa = start(a);
  EXPECT_EQ(connect_transport_endpoint(sa, "192.168.1.20", "d").error(), "ERR_TRANSPORT_INVALID_ENDPOINT");
  EXPECT_EQ(connect_transport_endpoint(sa, "8.8.8.8:24816", "d").error(), "ERR_TRANSPORT_LAN_ONLY");
  EXPECT_EQ(connect_transport_endpoint(sa, "[2001:db8::1]:24816", "d").error(), "ERR_TRANSPORT_LAN_ONLY");
  shutdown_transport_endpoint(*sa);
  ASSERT_TRUE(wait_until([&] { return port_of(*sa) == 0; }));
  EXPECT_EQ(connect_transport_endpoint(sa, "192.168.1.20:24816", "d").error(), "QUIC 端点已停止");
  EXPECT_TRUE(records(*sa).empty());
}

TEST_F(LifecycleTest, UntrustedDiallerFailsOnBothSidesAndIsNotRetriedPastTheLadder) {
  Device a(clock_), b(clock_);
  ASSERT_TRUE(pairing::save_trusted_device(*a.store, b.key(), "Bravo", 1));  // b does not know a
  auto sa = start(a);
  auto sb = start(b);
  ASSERT_TRUE(connect_transport_endpoint(sa, "127.0.0.1:" + std::to_string(port_of(*sb)), "disc"));
  auto refused = [&](size_t n) {
    auto rs = records(*sb);
    return rs.size() == n && std::all_of(rs.begin(), rs.end(), [](const auto& r) { return r.state == TransportSessionState::Failed; });
  };
  // Each later attempt waits out its delay on the manual clock: 500, 1500, 3000 ms. The accepting
  // side has settled the attempt before, as it does well within a real delay.
  for (const auto& [retry, delay] : {std::pair{1, 500}, std::pair{2, 1500}, std::pair{3, 3000}}) {
    const std::string line = fmt::format("retry={} delay_ms={}", retry, delay);
    ASSERT_TRUE(wait_until([&] { return log().find(line) != std::string::npos; })) << line << "\n" << log();
    ASSERT_TRUE(wait_until([&] { return refused(static_cast<size_t>(retry)); })) << line;
    ASSERT_TRUE(sleep_through(std::chrono::milliseconds(delay))) << line;
  }
  ASSERT_TRUE(wait_until([&] { return in_state(*sa, TransportSessionState::Failed); })) << log();
  const auto text = log();
  EXPECT_THAT(text, HasSubstr("attempt=4"));
  EXPECT_THAT(text, Not(HasSubstr("attempt=5")));
  EXPECT_THAT(text, HasSubstr("event=outgoing_failed"));
  EXPECT_THAT(text, HasSubstr("retries=3"));
  EXPECT_EQ(only(*sa)->close_reason, SessionCloseReason::TransportError);
  // The accepting side records the last refusal on its own time.
  EXPECT_TRUE(wait_until([&] { return refused(4); }));
  auto incoming = records(*sb);
  ASSERT_EQ(incoming.size(), 4u);
  for (const auto& r : incoming) {
    EXPECT_EQ(r.state, TransportSessionState::Failed);
    EXPECT_EQ(r.error, "ERR_TRANSPORT_UNTRUSTED_DEVICE");
  }
}

// The accepting side's connection breaks under an established session: each time the dialling
// side notices, waits out the first step of the ladder and authenticates again under the same
// record. The ladder belongs to one outage: a session that authenticated again starts the next
// outage afresh, so more breaks than the ladder has steps each come back.
TEST_F(LifecycleTest, EstablishedSessionThatBreaksIsRedialledByTheLadder) {
  Device a(clock_), b(clock_);
  pair(a, b);
  auto sa = start(a);
  auto sb = start(b);
  auto status = connect_transport_endpoint(sa, "127.0.0.1:" + std::to_string(port_of(*sb)), "disc-b");
  ASSERT_TRUE(status) << status.error();
  const std::string id = status->sessions.at(0).session_id;
  auto a_authenticated = [&] {
    auto r = only(*sa);
    if (!r || r->state != TransportSessionState::Authenticated) return false;
    auto table = sa->live.lock();
    return table && (*table)->contains(id);
  };
  auto b_live = [&]() -> std::optional<SessionHandles> {
    auto table = sb->live.lock();
    if (!table || (*table)->size() != 1) return std::nullopt;
    return (*table)->begin()->second;
  };
  const std::string retry_line = "event=session_retry session=" + id.substr(0, 8) + " retry=1 delay_ms=500";
  ASSERT_TRUE(wait_until([&] { return a_authenticated() && b_live(); }));
  for (size_t brk = 1; brk <= 5; ++brk) {
    auto handles = b_live();
    ASSERT_TRUE(handles);
    handles->connection->close(kCloseSessionFailed.code, "link lost");
    ASSERT_TRUE(wait_until([&] { return count(log(), retry_line) == brk; })) << "the dialling side missed break " << brk << "\n" << log();
    // The retry is logged just before the record turns back to connecting.
    EXPECT_TRUE(wait_until([&] { return only(*sa)->state == TransportSessionState::Connecting; })) << "break " << brk << "\n" << log();
    ASSERT_TRUE(wait_until([&] { return !b_live(); }));
    ASSERT_TRUE(sleep_through(std::chrono::milliseconds(500))) << "the dialling side did not wait out break " << brk;
    ASSERT_TRUE(wait_until([&] { return a_authenticated() && b_live(); })) << "no new session after break " << brk;
  }
  EXPECT_EQ(only(*sa)->session_id, id);
  EXPECT_EQ(count(log(), "event=session_retry session=" + id.substr(0, 8)), 5u);
  EXPECT_THAT(log(), Not(HasSubstr("retry=2")));
  EXPECT_THAT(log(), Not(HasSubstr("event=outgoing_failed")));
}

// A receiver that fails ends the session: a malformed pointer datagram fails the accepting
// side's pointer receiver, which closes the connection with its own code; the receivers then
// fail the record with the error of whichever watched task they saw end first (which one is
// left to chance once the close reaches the others), log one stop line, and the dialling side
// notices and redials.
TEST_F(LifecycleTest, FailingReceiverFailsTheSessionOnceAndClosesTheConnection) {
  Device a(clock_), b(clock_);
  pair(a, b);
  auto sa = start(a);
  auto sb = start(b);
  auto status = connect_transport_endpoint(sa, "127.0.0.1:" + std::to_string(port_of(*sb)), "disc-b");
  ASSERT_TRUE(status) << status.error();
  ASSERT_TRUE(wait_until([&] {
    return in_state(*sa, TransportSessionState::Authenticated) && in_state(*sb, TransportSessionState::Authenticated) &&
           (*sa->live.lock())->size() == 1;
  }));
  const std::string b_id = only(*sb)->session_id;
  auto a_handles = (*sa->live.lock())->begin()->second;
  const uint8_t garbage[] = {1, 2, 3};
  ASSERT_TRUE(a_handles.connection->send_datagram(garbage));
  ASSERT_TRUE(wait_until([&] { return (*sb->sessions.lock())->at(b_id).state == TransportSessionState::Failed; }));
  const auto record = (*sb->sessions.lock())->at(b_id);
  EXPECT_EQ(record.close_reason, SessionCloseReason::TransportError);
  const std::string error = record.error.value_or("");
  EXPECT_TRUE(error.starts_with("ERR_TRANSPORT_DATAGRAM_INVALID: ") || error.starts_with("ERR_TRANSPORT_CONTROL_TRANSPORT: ")) << error;
  EXPECT_FALSE((*sb->live.lock())->contains(b_id));
  // The dialling side notices the close: the retry is logged, then the record turns to reconnecting.
  ASSERT_TRUE(wait_until([&] {
    auto r = only(*sa);
    return r && r->error.value_or("").find("ERR_TRANSPORT_RECONNECTING: retry=1 delay_ms=500") != std::string::npos;
  })) << "the dialling side did not notice the close\n" << log();
  EXPECT_THAT(log(), HasSubstr("event=session_retry session=" + only(*sa)->session_id.substr(0, 8)));
  EXPECT_EQ(count(log(), "event=receivers_stopped session=" + b_id.substr(0, 8) + " direction=Incoming result=" + error), 1u);
  EXPECT_EQ(count(log(), "event=receivers_stopped session=" + b_id.substr(0, 8)), 1u);
}

class RetryDelayTest : public LifecycleTest {
 public:
  // A dial to a port nobody serves: the first attempt gives up at the idle timeout and the loop
  // then sits in its first delay.
  void SetUp() override {
    LifecycleTest::SetUp();
    device = std::make_unique<Device>(clock_);
    sa = start(*device);
    auto status = connect_transport_endpoint(sa, "127.0.0.1:9", "disc");
    ASSERT_TRUE(status) << status.error();
    id = status->sessions.at(0).session_id;
    // Steps well below the first delay, so the delay itself is still ahead once the retry shows.
    ASSERT_TRUE(step_until([&] { return count(log(), "event=session_retry") == 1; }, std::chrono::milliseconds(50)));
    // The retry is logged before the record turns to reconnecting and the loop starts its delay.
    ASSERT_TRUE(wait_until([&] {
      auto r = only(*sa);
      return clock->sleepers() > 0 && r && r->error.value_or("").starts_with("ERR_TRANSPORT_RECONNECTING: ");
    }));
    auto r = *only(*sa);
    EXPECT_EQ(r.state, TransportSessionState::Connecting);
    EXPECT_THAT(r.error.value_or(""), HasSubstr("ERR_TRANSPORT_RECONNECTING: retry=1 delay_ms=500 error=ERR_TRANSPORT_CONNECT: "));
  }
  std::unique_ptr<Device> device;
  TransportServiceHandle sa;
  std::string id;
};

TEST_F(RetryDelayTest, UserDisconnectDuringTheDelayEndsTheLoopSilently) {
  mark_session_user_disconnected(*sa, id);
  clock->advance(std::chrono::milliseconds(500));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto text = log();
  EXPECT_THAT(text, Not(HasSubstr("attempt=2")));
  EXPECT_THAT(text, Not(HasSubstr("event=outgoing_finished")));
  EXPECT_EQ(only(*sa)->close_reason, SessionCloseReason::UserDisconnect);
}

TEST_F(RetryDelayTest, AnotherAuthenticatedSessionToTheSameIpAbortsTheRetry) {
  {
    auto table = sa->sessions.lock();
    TransportSession other;
    other.session_id = "ffffffffffffffffffffffffffffffff";
    other.state = TransportSessionState::Authenticated;
    other.remote_address = "127.0.0.1:40000";
    (*table)->emplace(other.session_id, other);
  }
  clock->advance(std::chrono::milliseconds(500));
  ASSERT_TRUE(wait_until([&] { return log().find("event=abort_outgoing_retry_peer_already_connected") != std::string::npos; }));
  ASSERT_TRUE(wait_until([&] { return (*sa->sessions.lock())->at(id).state == TransportSessionState::Closed; }));
  EXPECT_EQ((*sa->sessions.lock())->at(id).close_reason, SessionCloseReason::UserDisconnect);
  EXPECT_THAT(log(), Not(HasSubstr("attempt=2")));
}

// The service stopping during a delay ends the loop at once, the delay not waited out: no dial
// follows.
TEST_F(RetryDelayTest, AStopDuringTheDelayEndsTheLoop) {
  shutdown_transport_endpoint(*sa);
  ASSERT_TRUE(wait_until([&] { return log().find("event=outgoing_stopped session=" + id.substr(0, 8)) != std::string::npos; }))
      << log();
  EXPECT_THAT(log(), Not(HasSubstr("attempt=2")));
}

// The service stopping with a dialled session live ends the loop as the session ends: no retry.
TEST_F(LifecycleTest, AStopWithADialledSessionLiveEndsTheLoopWithoutARetry) {
  Device a(clock_), b(clock_);
  pair(a, b);
  auto sa = start(a);
  auto sb = start(b);
  auto status = connect_transport_endpoint(sa, "127.0.0.1:" + std::to_string(port_of(*sb)), "disc-b");
  ASSERT_TRUE(status) << status.error();
  const std::string id8 = status->sessions.at(0).session_id.substr(0, 8);
  ASSERT_TRUE(wait_until([&] {
    return in_state(*sa, TransportSessionState::Authenticated) && in_state(*sb, TransportSessionState::Authenticated);
  }));
  shutdown_transport_endpoint(*sa);
  ASSERT_TRUE(wait_until([&] {
    const auto text = log();
    return text.find("event=outgoing_stopped session=" + id8) != std::string::npos ||
           text.find("event=session_retry session=" + id8) != std::string::npos;
  })) << log();
  EXPECT_THAT(log(), Not(HasSubstr("event=session_retry session=" + id8)));
}

TEST_F(LifecycleTest, IncomingStagesEachFailAtTheirFiveSecondLimit) {
  Device b(clock_), a(clock_);
  pair(a, b);
  auto sb = start(b);
  // The QUIC handshake never completes.
  auto stalled = create_transport_session(*sb, TransportDirection::Incoming, "127.0.0.1:5000", std::nullopt);
  ASSERT_TRUE(stalled);
  asio::co_spawn(rt_.executor(), run_incoming_session(sb, *stalled, std::make_unique<StalledIncoming>()), asio::detached);
  ASSERT_TRUE(wait_until([&] { return clock->sleepers_until(clock->clock().now() + kSessionStageLimit) == 1; }));
  clock->advance(std::chrono::milliseconds(4999));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ((*sb->sessions.lock())->at(*stalled).state, TransportSessionState::Connecting);
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(wait_until([&] { return (*sb->sessions.lock())->at(*stalled).state == TransportSessionState::Failed; }));
  EXPECT_EQ((*sb->sessions.lock())->at(*stalled).error, "ERR_TRANSPORT_TLS_TIMEOUT");

  // A dialler that connects and stays silent, then one that authenticates and never says Hello.
  auto client = *net::quic::sim_endpoint(rt_.executor(), transport_endpoint_config("0.0.0.0", 0), net);
  const std::string target = "127.0.0.1:" + std::to_string(port_of(*sb));
  // The record of the attempt made after the ones in `known`.
  std::set<std::string> known{*stalled};
  auto fresh = [&]() -> std::optional<TransportSession> {
    for (const auto& r : collect_transport_sessions(*sb))
      if (!known.contains(r.session_id)) return r;
    return std::nullopt;
  };
  auto fresh_in = [&](TransportSessionState state) {
    auto r = fresh();
    return r && r->state == state;
  };
  auto silent = rt_.block_on(client->connect(target, "danvelo.local"));
  ASSERT_TRUE(silent);
  ASSERT_TRUE(wait_until([&] {
    return fresh_in(TransportSessionState::Authenticating) && clock->sleepers_until(clock->clock().now() + kSessionStageLimit) == 1;
  }));
  clock->advance(std::chrono::seconds(5));
  ASSERT_TRUE(wait_until([&] { return fresh_in(TransportSessionState::Failed); }));
  EXPECT_EQ(fresh()->error, "ERR_TRANSPORT_AUTH_TIMEOUT");
  known.insert(fresh()->session_id);

  auto quiet = rt_.block_on(client->connect(target, "danvelo.local"));
  ASSERT_TRUE(quiet);
  // The proof stage's limit runs; a millisecond on, the hello stage's limit ends later than it.
  ASSERT_TRUE(wait_until([&] {
    return fresh_in(TransportSessionState::Authenticating) && clock->sleepers_until(clock->clock().now() + kSessionStageLimit) == 1;
  }));
  clock->advance(std::chrono::milliseconds(1));
  auto proven = rt_.block_on(authenticate_as_initiator(**quiet, *a.identity, *a.store));
  ASSERT_TRUE(proven);
  // The responder's proof stage is over and its only timer is the hello stage's.
  ASSERT_TRUE(wait_until([&] {
    return fresh_in(TransportSessionState::Authenticating) && clock->sleepers() == 1 &&
           clock->sleepers_until(clock->clock().now() + kSessionStageLimit) == 1;
  }));
  clock->advance(std::chrono::seconds(5));
  ASSERT_TRUE(wait_until([&] { return fresh_in(TransportSessionState::Failed); }));
  EXPECT_EQ(fresh()->error, "ERR_TRANSPORT_CONTROL_HANDSHAKE_TIMEOUT");
  EXPECT_THAT(log(), Not(HasSubstr("event=receivers_stopped")));
}

TEST_F(LifecycleTest, TickerSamplesEveryLiveSessionAndSleepsWithoutOne) {
  auto ticker = base::spawn(rt_.executor(), status_emitter_task(service_));
  std::shared_ptr<testing::FakeConnection> c1, c2;
  auto h1 = testing::fake_handles(&c1);
  auto h2 = testing::fake_handles(&c2);
  c2->rtt_value = std::chrono::milliseconds(7);
  // A session going live wakes it: the first publication comes at once, with no tick of the clock.
  put_live("s1", h1);
  ASSERT_TRUE(wait_until([&] { return status_events() == 1; }));
  put_live("s2", h2);
  ASSERT_TRUE(wait_until([&] { return clock->sleepers() > 0; }));
  clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(wait_until([&] { return status_events() == 2; }));
  EXPECT_EQ((*h1.metrics->rtt_samples.lock())->size(), 2u);
  ASSERT_EQ((*h2.metrics->rtt_samples.lock())->size(), 1u);
  EXPECT_EQ((*h2.metrics->rtt_samples.lock())->back(), 7000u);

  // Without a live session its tick publishes nothing, and it sleeps until one is back.
  (*service_->live.lock())->clear();
  ASSERT_TRUE(wait_until([&] { return clock->sleepers() > 0; }));
  clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(wait_until([&] { return clock->sleepers() == 0; }));
  EXPECT_EQ(status_events(), 2u);
  put_live("s1", h1);
  ASSERT_TRUE(wait_until([&] { return status_events() == 3; }));
  EXPECT_EQ((*h1.metrics->rtt_samples.lock())->size(), 3u);

  (*service_->live.lock())->clear();
  ASSERT_TRUE(wait_until([&] { return clock->sleepers() > 0; }));
  clock->advance(std::chrono::seconds(1));
  service_->stop.request();  // ends either wait at once
  ASSERT_TRUE(wait_until([&] { return ticker.finished(); }));
  EXPECT_EQ(status_events(), 3u);
}

// The endpoint tells of a datagram from the peer a dial waits on: once the attempt has waited a
// second it is given up for a fresh one at once, once per wait and a few times at most until a
// handshake completes; none of them counts as a retry of the ladder.
TEST_F(LifecycleTest, APeerHeardWhileADialWaitsStartsAFreshAttemptAFewTimes) {
  using namespace std::chrono_literals;
  Device a(clock_);
  auto sa = start(a);
  ASSERT_TRUE(connect_transport_endpoint(sa, "127.0.0.1:9", "disc-b"));  // nobody answers there
  const std::string attempt = "event=outgoing_attempt session=";
  ASSERT_TRUE(wait_until([&] { return count(log(), attempt) == 1; }));
  EXPECT_EQ(redial_outgoing_heard("127.0.0.1"), 0u) << "heard before the attempt waited a second";
  // The attempt line is logged just before its wait notes its start, so the clock moves in steps
  // until the wait has lasted a second by its own start: far from the 10 s handshake limit.
  auto heard_after_a_second = [&] {
    return wait_until([&] {
      if (redial_outgoing_heard("127.0.0.1") == 1) return true;
      EXPECT_EQ(redial_outgoing_heard("127.0.0.2"), 0u) << "another address";
      clock->advance(250ms);
      return false;
    });
  };
  for (size_t n = 1; n <= kMaxPeerHeardRedials; ++n) {
    ASSERT_TRUE(heard_after_a_second()) << n << "\n" << log();
    ASSERT_TRUE(wait_until([&] { return count(log(), attempt) == n + 1; })) << log();
  }
  clock->advance(1s);
  EXPECT_EQ(count(log(), "reason=peer_heard"), kMaxPeerHeardRedials);
  EXPECT_EQ(count(log(), "event=outgoing_redial session="), kMaxPeerHeardRedials);
  EXPECT_EQ(redial_outgoing_heard("127.0.0.1"), 0u) << "past the cap";
  EXPECT_EQ(count(log(), "attempt=1 remote=127.0.0.1:9"), kMaxPeerHeardRedials + 1);
  EXPECT_THAT(log(), Not(HasSubstr("event=session_retry")));
  EXPECT_TRUE(in_state(*sa, TransportSessionState::Connecting));
  // The last fresh attempt ends by its own timeout, as the ladder's first retry; no dial is left
  // waiting on the clock when the test ends.
  // The clock moves in steps, so the attempt's limit passes by however late the attempt took its
  // start.
  ASSERT_TRUE(wait_until([&] {
    if (log().find("event=session_retry") != std::string::npos) return true;
    clock->advance(1s);
    return false;
  })) << log();
  EXPECT_THAT(log(), HasSubstr("retry=1 delay_ms=500"));
}

// A datagram from the peer while the dial waits out a retry delay (the peer woke between two
// attempts) ends the delay: the next attempt starts at once, not when the delay is over.
TEST_F(LifecycleTest, APeerHeardDuringARetryDelayEndsIt) {
  using namespace std::chrono_literals;
  Device a(clock_);
  auto sa = start(a);
  ASSERT_TRUE(connect_transport_endpoint(sa, "127.0.0.1:9", "disc-b"));  // nobody answers there
  ASSERT_TRUE(wait_until([&] {
    if (log().find("event=session_retry") != std::string::npos) return true;
    clock->advance(1s);
    return false;
  })) << log();
  ASSERT_TRUE(wait_until([&] {
    EXPECT_EQ(end_retry_delays_heard("127.0.0.2"), 0u) << "another address";
    return end_retry_delays_heard("127.0.0.1") == 1;
  })) << log();
  ASSERT_TRUE(wait_until([&] { return count(log(), "attempt=2 remote=127.0.0.1:9") == 1; })) << log();
  EXPECT_EQ(end_retry_delays_heard("127.0.0.1"), 0u) << "no delay runs while the attempt waits";
  // The second attempt ends by its own timeout as well, so no attempt is left reading the clock
  // when the test ends (the dial waits out its next delay instead).
  ASSERT_TRUE(wait_until([&] {
    if (count(log(), "event=session_retry") >= 2) return true;
    clock->advance(1s);
    return false;
  })) << log();
}

}  // namespace
}  // namespace danvelo::transport
