// Registration: the crossing-session matrix, supersession, records that already ended, the work
// started for a registered session, and two computers dialling each other at once.
#include "transport/session_registration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "control/control_clock.h"
#include "control/control_session.h"
#include "control/heartbeat.h"
#include "transport/session_stages.h"
#include "transport/transport_fixture.h"

namespace danvelo::transport {
namespace {
using ::testing::HasSubstr;
using testing::FakeConnection;
using testing::fake_handles;
using testing::kNow;
using State = TransportSessionState;
using Dir = TransportDirection;
using Close = FakeConnection::CloseCode;
using namespace std::chrono_literals;

constexpr const char* kLow = "kv-1111";   // the smaller id
constexpr const char* kHigh = "kv-9999";

PeerIdentity peer(const char* id) { return PeerIdentity{id, "Peer", "AA:BB"}; }

class RegistrationTest : public testing::TransportFixture {
 protected:
  void as_device(const char* id) {
    TransportServiceOptions options;
    options.local_device_id = id;
    make_service(store_, options);
  }
  // A record of the peer being set up, registered or not, with live handles when registered.
  std::shared_ptr<FakeConnection> add(const std::string& id, Dir dir, State state, const char* device, uint64_t created = kNow) {
    put(id, state, created, device, dir);
    std::shared_ptr<FakeConnection> c;
    auto h = fake_handles(&c);
    if (state == State::Authenticated) put_live(id, h);
    connections_[id] = h;
    return c;
  }
  void register_session(const std::string& id, const char* device, std::optional<PeerRuntimeCodes> runtime = std::nullopt) {
    on_session_authenticated(*service_, id, "0011223344556677", peer(device), ProtocolInfo{1, 0, {"input_lease"}}, runtime,
                             connections_.at(id));
  }
  std::shared_ptr<FakeConnection> conn(const std::string& id) {
    return std::static_pointer_cast<FakeConnection>(connections_.at(id).connection);
  }
  std::map<std::string, SessionHandles> connections_;
};

TEST_F(RegistrationTest, CrossingMatrix) {
  struct Case {
    const char* local;  // this device's id; the peer is the other one
    Dir new_dir;
    State other_state;
    bool new_accepted;
    std::optional<Close> new_close, other_close;
    State other_after;
    std::optional<SessionCloseReason> other_reason;
    std::optional<std::string> new_error, other_error;
    // Its peer not heard for longer than the heartbeat's limit: now, or before frames that waited
    // out the silence arrived (this side slept).
    enum class Silent { No, Now, BeforeTheLastFrames } other_silent = Silent::No;
  };
  const Close kIn{8, "keep local outgoing controller"};
  const Close kOut{8, "keep established incoming controller"};
  // A superseded session that is still being set up has no live handles to close: its handshake
  // task finds the record closed.
  const auto P = SessionCloseReason::Preempted;
  const std::string kSup = "ERR_TRANSPORT_SESSION_SUPERSEDED";
  const std::vector<Case> cases = {
      // The local device is the smaller: its outgoing sessions are kept.
      {kLow, Dir::Outgoing, State::Authenticated, true, {}, kIn, State::Closed, P, {}, "ERR_TRANSPORT_REVERSE_BLOCKED"},
      {kLow, Dir::Outgoing, State::Authenticating, true, {}, {}, State::Closed, {}, {}, kSup},
      {kLow, Dir::Outgoing, State::Connecting, true, {}, {}, State::Closed, {}, {}, kSup},
      {kLow, Dir::Incoming, State::Authenticated, false, kIn, {}, State::Authenticated, {}, "ERR_TRANSPORT_REVERSE_BLOCKED", {}},
      {kLow, Dir::Incoming, State::Authenticating, true, {}, {}, State::Authenticating, {}, {}, {}},
      {kLow, Dir::Incoming, State::Connecting, true, {}, {}, State::Connecting, {}, {}, {}},
      // The peer is the smaller: sessions it dialled (incoming here) are kept.
      {kHigh, Dir::Incoming, State::Authenticated, true, {}, kOut, State::Closed, P, {}, "ERR_TRANSPORT_OUTGOING_SUPERSEDED"},
      {kHigh, Dir::Incoming, State::Authenticating, true, {}, {}, State::Closed, {}, {}, kSup},
      {kHigh, Dir::Incoming, State::Connecting, true, {}, {}, State::Closed, {}, {}, kSup},
      {kHigh, Dir::Outgoing, State::Authenticated, false, kOut, {}, State::Authenticated, {}, "ERR_TRANSPORT_OUTGOING_SUPERSEDED", {}},
      {kHigh, Dir::Outgoing, State::Authenticating, true, {}, {}, State::Authenticating, {}, {}, {}},
      {kHigh, Dir::Outgoing, State::Connecting, true, {}, {}, State::Connecting, {}, {}, {}},
      // The kept session's peer has been silent past the limit (this side slept): the fresh one
      // replaces it instead of losing to it.
      {kLow, Dir::Incoming, State::Authenticated, true, {}, Close{0, "replaced by new session"}, State::Closed, {}, {}, kSup,
       Case::Silent::Now},
      {kHigh, Dir::Outgoing, State::Authenticated, true, {}, Close{0, "replaced by new session"}, State::Closed, {}, {}, kSup,
       Case::Silent::Now},
      {kLow, Dir::Incoming, State::Authenticated, true, {}, Close{0, "replaced by new session"}, State::Closed, {}, {}, kSup,
       Case::Silent::BeforeTheLastFrames},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.local << " new " << direction_log_name(c.new_dir) << " other "
                                      << state_log_name(c.other_state));
    as_device(c.local);
    connections_.clear();
    const char* device = std::string(c.local) == kLow ? kHigh : kLow;
    const Dir other_dir = c.new_dir == Dir::Incoming ? Dir::Outgoing : Dir::Incoming;
    add("other", other_dir, c.other_state, device, kNow - 5);
    if (c.other_state == State::Authenticated) {
      // Heard 1 s ago, or past the silence limit.
      auto control = std::make_shared<control::ControlSession>();
      const bool silent_now = c.other_silent == Case::Silent::Now;
      const auto heard = control::control_clock()->now() - (silent_now ? control::kHeartbeatSilenceLimit + 1s : 1s);
      control->last_received = std::make_shared<base::PoisonableMutex<base::Instant>>(heard);
      control->lapsed->store(c.other_silent == Case::Silent::BeforeTheLastFrames);
      connections_["other"].control = control;
      put_live("other", connections_["other"]);
    }
    add("new", c.new_dir, State::Authenticating, device);
    register_session("new", device);
    auto fresh = record("new");
    auto other = record("other");
    EXPECT_EQ(fresh.state, c.new_accepted ? State::Authenticated : State::Closed);
    EXPECT_EQ(fresh.close_reason, c.new_accepted ? std::nullopt : std::optional(SessionCloseReason::Preempted));
    EXPECT_EQ(fresh.error, c.new_error);
    EXPECT_EQ(conn("new")->closed_with, c.new_close);
    EXPECT_EQ(is_live("new"), c.new_accepted);
    EXPECT_EQ(other.state, c.other_after);
    EXPECT_EQ(other.close_reason, c.other_reason);
    EXPECT_EQ(other.error, c.other_error);
    EXPECT_EQ(conn("other")->closed_with, c.other_close);
    if (c.new_accepted) {
      EXPECT_EQ(fresh.generation, "0011223344556677");
      EXPECT_EQ(fresh.remote_device_id, device);
    }
  }
  EXPECT_THAT(log(), HasSubstr("event=tie_break_reject_incoming session=new peer=kv-9999 reason=keep_local_outgoing"));
  EXPECT_THAT(log(), HasSubstr("event=tie_break_reject_outgoing session=new peer=kv-1111 reason=keep_established_incoming"));
  EXPECT_THAT(log(), HasSubstr("event=close_stale_session old_session=other new_session=new peer=kv-1111"));
  EXPECT_THAT(log(), HasSubstr("event=close_stale_session old_session=other new_session=new peer=kv-9999 reason=peer_silent"));
}

TEST_F(RegistrationTest, SupersedesOlderSessionsOfThePeerOnly) {
  as_device(kLow);
  auto older = add("older", Dir::Outgoing, State::Authenticated, kHigh, kNow - 100);
  auto unrelated = add("unrelated", Dir::Outgoing, State::Authenticated, "kv-5555");
  auto ended = add("ended", Dir::Outgoing, State::Failed, kHigh);
  add("new", Dir::Outgoing, State::Connecting, kHigh);
  register_session("new", kHigh);
  EXPECT_EQ(record("new").state, State::Authenticated);
  EXPECT_EQ(older->closed_with, (Close{0, "replaced by new session"}));
  EXPECT_EQ(record("older").state, State::Closed);
  EXPECT_EQ(record("older").close_reason, std::nullopt);
  EXPECT_EQ(record("older").error, "ERR_TRANSPORT_SESSION_SUPERSEDED");
  EXPECT_FALSE(is_live("older"));
  EXPECT_EQ(unrelated->closed_with, std::nullopt);
  EXPECT_EQ(record("unrelated").state, State::Authenticated);
  EXPECT_EQ(record("ended").state, State::Failed);
}

// Incoming attempts are admitted beside eight authenticated sessions; one that proves itself
// while eight others are authenticated is failed, while a peer's new session that replaces its
// old one is not.
TEST_F(RegistrationTest, ANinthAuthenticatedSessionIsRefused) {
  as_device(kLow);
  const std::vector<std::string> devices = {"kv-2000", "kv-2001", "kv-2002", "kv-2003",
                                            "kv-2004", "kv-2005", "kv-2006", "kv-2007"};
  for (size_t i = 0; i < devices.size(); ++i) add("p" + std::to_string(i), Dir::Outgoing, State::Authenticated, devices[i].c_str());
  add("ninth", Dir::Incoming, State::Authenticating, "kv-3000");
  register_session("ninth", "kv-3000");
  EXPECT_EQ(record("ninth").state, State::Failed);
  EXPECT_EQ(record("ninth").error, "ERR_TRANSPORT_TOO_MANY_SESSIONS");
  EXPECT_EQ(conn("ninth")->closed_with, (Close{2, "session failed"}));
  EXPECT_FALSE(is_live("ninth"));

  add("again", Dir::Outgoing, State::Authenticating, "kv-2003");
  register_session("again", "kv-2003");
  EXPECT_EQ(record("again").state, State::Authenticated);
  EXPECT_EQ(record("p3").state, State::Closed);
}

TEST_F(RegistrationTest, AnEndedRecordIsNotBroughtBack) {
  as_device(kLow);
  for (State s : {State::Closed, State::Failed}) {
    add("gone", Dir::Outgoing, s, kHigh);
    auto& r = *(*service_->sessions.lock())->find("gone");
    r.second.error = "ERR_EARLIER";
    register_session("gone", kHigh);
    EXPECT_EQ(record("gone").state, s);
    EXPECT_EQ(record("gone").error, "ERR_EARLIER");
    EXPECT_EQ(record("gone").generation, std::nullopt);
    EXPECT_EQ(conn("gone")->closed_with, (Close{0, "session receiver stopped"}));
    EXPECT_FALSE(is_live("gone"));
  }
  // A record no longer in the table is not created either.
  connections_["vanished"] = fake_handles();
  register_session("vanished", kHigh);
  EXPECT_FALSE(has("vanished"));
  EXPECT_FALSE(is_live("vanished"));
}

TEST_F(RegistrationTest, StartsTheSessionWorkAndLogs) {
  int resets = 0, announced = 0, refreshed = 0;
  hooks_.reset_clipboard_echo_state = [&](const std::string& device) { resets += device == kHigh; };
  hooks_.announce_shared_files = [&](std::shared_ptr<control::ControlSession>) { ++announced; };
  hooks_.refresh_shared_files = [&](runtime::AppHandle* app, SessionHandles) { refreshed += app == &app_; };
  hooks_.control_queue_depths = [](control::ControlSession&) { return std::pair<uint64_t, uint64_t>{3, 7}; };
  as_device(kLow);
  add("s", Dir::Outgoing, State::Authenticating, kHigh);
  connections_["s"].control = testing::stand_in<control::ControlSession>();
  pairing::PairingSession open;
  open.session_id = "pair-1";
  open.state = pairing::PairingSessionState::AwaitingConfirmation;
  open.remote_device_id = kHigh;
  (*pairing_->sessions.lock())->insert_or_assign("pair-1", open);
  const size_t before = status_events();

  register_session("s", kHigh, PeerRuntimeCodes{true, false, 2, 1});
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(announced, 1);
  EXPECT_EQ(refreshed, 1);
  EXPECT_GT(status_events(), before);
  auto r = record("s");
  ASSERT_TRUE(r.remote_runtime);
  EXPECT_EQ(*r.remote_runtime, (RemoteRuntime{"linux", "aarch64", true, false}));
  EXPECT_EQ(r.remote_name, "Peer");
  EXPECT_EQ(r.remote_fingerprint, "AA:BB");
  EXPECT_EQ(r.protocol, (ProtocolInfo{1, 0, {"input_lease"}}));
  auto& metrics = *connections_.at("s").metrics;
  EXPECT_EQ(summarize_rtt_samples(metrics, 0).count, 1u);
  EXPECT_EQ(metrics.high_priority_queue_peak.load(), 3u);
  EXPECT_EQ(metrics.reliable_input_queue_peak.load(), 7u);
  EXPECT_EQ((*pairing_->sessions.lock())->at("pair-1").state, pairing::PairingSessionState::Paired);
  EXPECT_THAT(log(), HasSubstr("event=session_authenticated session=s peer=kv-9999 protocol=1.0 remote_platform=linux "
                               "capture_ready=true injection_ready=false"));

  add("t", Dir::Outgoing, State::Authenticating, "kv-7777");
  register_session("t", "kv-7777");
  EXPECT_EQ(record("t").remote_runtime, std::nullopt);
  EXPECT_THAT(log(), HasSubstr("remote_platform=unknown capture_ready=false injection_ready=false"));
  EXPECT_EQ(remote_runtime_from_codes({false, true, 0, 4}), (RemoteRuntime{"windows", "other", false, true}));
  EXPECT_EQ(remote_runtime_from_codes({false, false, 9, 9}), (RemoteRuntime{"other", "other", false, false}));
}

TEST_F(RegistrationTest, PoisonedTablesStillPublish) {
  as_device(kLow);
  add("s", Dir::Outgoing, State::Authenticating, kHigh);
  service_->sessions.poison_for_test();
  const size_t before = status_events();
  register_session("s", kHigh);
  service_->sessions.clear_poison();
  EXPECT_EQ(record("s").state, State::Authenticating);
  EXPECT_GT(status_events(), before);
}

TEST_F(RegistrationTest, TrustIsCheckedAgainUnderTheRegistrationLock) {
  // A trust deleted after the handshake's own check but before registration: the session never
  // becomes live, so the deletion, which lists the device's sessions, cannot miss it.
  for (bool deleted : {false, true}) {
    pairing::PublicKeyBytes key{};
    key[0] = deleted ? 2 : 1;
    auto saved = pairing::save_trusted_device(*store_, key, "Peer", 1);
    ASSERT_TRUE(saved);
    const std::string id = deleted ? "s-deleted" : "s-trusted";
    put(id, State::Authenticating, kNow, std::nullopt, Dir::Incoming);
    EstablishedSession established;
    established.peer = AuthenticatedPeer{saved->device_id, "Peer", saved->fingerprint, key};
    established.metrics = std::make_shared<SessionMetrics>();
    established.generation = "0011223344556677";
    if (deleted) {
      ASSERT_TRUE(pairing::remove_trusted_device(*store_, saved->device_id));
    }
    auto connection = std::make_shared<FakeConnection>();
    EXPECT_EQ(register_established_session(*service_, id, connection, established), !deleted);
    EXPECT_EQ(is_live(id), !deleted);
    EXPECT_EQ(record(id).state, deleted ? State::Authenticating : State::Authenticated);
    EXPECT_EQ(connection->closed_with, deleted ? std::optional<Close>(Close{1, "trust revoked"}) : std::nullopt);
  }
}

TEST_F(RegistrationTest, AuthenticatedSessionForIp) {
  put("v4", State::Authenticated).remote_address = "192.168.1.20:5000";
  put("v6", State::Authenticated).remote_address = "[fe80::1]:24816";
  put("pending", State::Authenticating).remote_address = "10.0.0.9:24816";
  put("junk", State::Authenticated).remote_address = "not an address";
  auto ip = [](const char* t) { return asio::ip::make_address(t); };
  EXPECT_TRUE(has_authenticated_session_for_ip(*service_, ip("192.168.1.20")));
  EXPECT_TRUE(has_authenticated_session_for_ip(*service_, ip("fe80::1")));
  EXPECT_FALSE(has_authenticated_session_for_ip(*service_, ip("10.0.0.9")));
  EXPECT_FALSE(has_authenticated_session_for_ip(*service_, ip("::ffff:192.168.1.20")));
  EXPECT_FALSE(has_authenticated_session_for_ip(*service_, ip("192.168.1.21")));
  service_->sessions.poison_for_test();
  EXPECT_FALSE(has_authenticated_session_for_ip(*service_, ip("192.168.1.20")));
  service_->sessions.clear_poison();

  EXPECT_EQ(parse_socket_address_ip("10.0.0.1:1"), ip("10.0.0.1"));
  EXPECT_EQ(parse_socket_address_ip("[::1]:80"), ip("::1"));
  for (const char* bad : {"10.0.0.1", "10.0.0.1:", "10.0.0.1:70000", "::1:80", "[10.0.0.1]:80", "[::1]", "x:1"})
    EXPECT_EQ(parse_socket_address_ip(bad), std::nullopt) << bad;
}

// Two computers dial each other at once. Connection 1 is dialled by the smaller id (A), connection 2
// by B. Each side registers its two sessions; every order of the four registrations must leave
// connection 1 alone, open, on both sides.
TEST(RegistrationCrossing, SimultaneousDialKeepsTheSameConnectionOnBothSides) {
  std::vector<int> order = {0, 1, 2, 3};  // 0: A out (c1), 1: A in (c2), 2: B in (c1), 3: B out (c2)
  int orders = 0;
  do {
    struct Side : testing::TransportFixture {
      void TestBody() override {}
    };
    Side a, b;
    a.SetUp();
    b.SetUp();
    TransportServiceOptions oa, ob;
    oa.local_device_id = kLow;
    ob.local_device_id = kHigh;
    a.make_service(a.store_, oa);
    b.make_service(b.store_, ob);
    auto c1 = std::make_shared<FakeConnection>();
    auto c2 = std::make_shared<FakeConnection>();
    struct Leg {
      Side* side;
      std::string id;
      Dir dir;
      std::shared_ptr<FakeConnection> connection;
      const char* peer;
    };
    Leg legs[] = {{&a, "a-out", Dir::Outgoing, c1, kHigh}, {&a, "a-in", Dir::Incoming, c2, kHigh},
                  {&b, "b-in", Dir::Incoming, c1, kLow}, {&b, "b-out", Dir::Outgoing, c2, kLow}};
    for (auto& leg : legs) leg.side->put(leg.id, State::Authenticating, kNow, std::nullopt, leg.dir);
    auto settle = [&] {
      // A leg whose connection was closed (by either side) ends through its receivers.
      for (auto& leg : legs)
        if (leg.connection->closed_with && leg.side->is_live(leg.id)) finish_session(*leg.side->service_, leg.id);
    };
    for (int step : order) {
      auto& leg = legs[step];
      if (leg.connection->closed_with) {
        fail_session(*leg.side->service_, leg.id, "closed before registration");
        continue;
      }
      on_session_authenticated(*leg.side->service_, leg.id, "0011223344556677", peer(leg.peer), ProtocolInfo{1, 0, {}},
                               std::nullopt,
                               SessionHandles{leg.connection, nullptr, nullptr, std::make_shared<SessionMetrics>()});
      settle();
    }
    EXPECT_EQ(c1->closed_with, std::nullopt) << "order " << order[0] << order[1] << order[2] << order[3];
    EXPECT_TRUE(c2->closed_with);
    EXPECT_EQ(a.record("a-out").state, State::Authenticated);
    EXPECT_EQ(b.record("b-in").state, State::Authenticated);
    EXPECT_NE(a.record("a-in").state, State::Authenticated);
    EXPECT_NE(b.record("b-out").state, State::Authenticated);
    a.TearDown();
    b.TearDown();
    ++orders;
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(orders, 24);
}

}  // namespace
}  // namespace danvelo::transport
