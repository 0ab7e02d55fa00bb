// The lookups of other subsystems: matching rules (exact device lookup, no prefix or sole-session
// fallback), live-table checks, and what poisoned locks give.
#include "transport/transport_queries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "transport/transport_fixture.h"

namespace danvelo::transport {
namespace {
using testing::FakeConnection;
using testing::fake_handles;
using testing::kNow;
using State = TransportSessionState;

constexpr const char* kDevice = "kv-abcdef0123";

class QueriesTest : public testing::TransportFixture {
 public:
  void SetUp() override {
    hooks_.supports_input_lease = [this](control::ControlSession&) { return lease_; };
    hooks_.take_peer_boundary = [this](control::ControlSession&) { return std::exchange(boundary_, {255, 0.0}); };
    hooks_.accumulate_pointer_motion = [this](control::PointerRoute&, int32_t dx, int32_t dy) -> base::Status {
      if (!epoch_) return base::fail("ERR_TRANSPORT_DATAGRAM_INVALID: ERR_TRANSPORT_POINTER_LEASE_EXPIRED");
      moved_ += dx + dy;
      return base::ok();
    };
    TransportFixture::SetUp();
  }
  SessionHandles live_handles(const std::string& id, std::shared_ptr<FakeConnection>* c = nullptr) {
    auto h = fake_handles(c);
    h.control = testing::stand_in<control::ControlSession>();
    h.pointer = testing::stand_in<control::PointerRoute>();
    put_live(id, h);
    return h;
  }
  bool lease_ = true;
  bool epoch_ = true;
  int moved_ = 0;
  std::pair<uint8_t, double> boundary_{255, 0.0};
};

TEST_F(QueriesTest, DeviceLookupIsExactAndNewestWins) {
  put("older", State::Authenticated, kNow - 10, kDevice).remote_name = "Office";
  put("newer", State::Authenticated, kNow, kDevice);
  put("pending", State::Authenticating, kNow + 10, kDevice);
  auto found = find_authenticated_session_for_device(*service_, kDevice);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->session_id, "newer");
  // Prefix, case, name, discovery id and a different device never match, and no session stands in
  // for a missing device.
  (*service_->sessions.lock())->erase("older");
  for (const char* key : {"kv-ab", "KV-ABCDEF0123", "Office", "newer", "kv-abcdef0123x", "kv-other", ""})
    EXPECT_EQ(find_authenticated_session_for_device(*service_, key), std::nullopt) << key;
  service_->sessions.poison_for_test();
  EXPECT_EQ(find_authenticated_session_for_device(*service_, kDevice), std::nullopt);
  service_->sessions.clear_poison();
}

TEST_F(QueriesTest, PeerIpMatchesTheDeviceIdIgnoringCaseOnly) {
  EXPECT_EQ(find_session_peer_ip(*service_, kDevice).error(), "ERR_TRANSPORT_NO_ACTIVE_SESSION");
  put("s", State::Authenticated, kNow, kDevice).remote_address = "192.168.1.7:24816";
  put("t", State::Authenticated, kNow, "kv-other").remote_address = "[fe80::2]:24816";
  live_handles("s");
  live_handles("t");
  auto ip = [](const char* t) { return asio::ip::make_address(t); };
  EXPECT_EQ(find_session_peer_ip(*service_, kDevice), ip("192.168.1.7"));
  EXPECT_EQ(find_session_peer_ip(*service_, "KV-ABCDEF0123"), ip("192.168.1.7"));
  EXPECT_EQ(find_session_peer_ip(*service_, "kv-other"), ip("fe80::2"));
  for (const char* key : {"kv-ab", "KV-AB", "kv-missing", "s"})
    EXPECT_EQ(find_session_peer_ip(*service_, key).error(), "ERR_TRANSPORT_NO_PEER_IP") << key;
  EXPECT_TRUE(find_session_peer_ip(*service_, std::nullopt));
  service_->live.poison_for_test();
  EXPECT_EQ(find_session_peer_ip(*service_, kDevice).error(), "ERR_TRANSPORT_SESSION_LOCKED");
  service_->live.clear_poison();
  service_->sessions.poison_for_test();
  EXPECT_EQ(find_session_peer_ip(*service_, kDevice).error(), "ERR_TRANSPORT_NO_PEER_IP");
  service_->sessions.clear_poison();
}

TEST_F(QueriesTest, PointerMotionGoesToTheRouteOfALiveSession) {
  EXPECT_TRUE(send_session_pointer(*service_, "missing", 0, 0)) << "no motion: just the status";
  EXPECT_EQ(send_session_pointer(*service_, "missing", 1, 0).error(), "ERR_TRANSPORT_NO_AUTHED_SESSION");
  put("s", State::Authenticated);
  live_handles("s");
  ASSERT_TRUE(send_session_pointer(*service_, "s", 3, 4));
  EXPECT_EQ(moved_, 7);
  epoch_ = false;
  EXPECT_EQ(send_session_pointer(*service_, "s", 1, 1).error(),
            "ERR_TRANSPORT_DATAGRAM_INVALID: ERR_TRANSPORT_POINTER_LEASE_EXPIRED");
  EXPECT_NE(find_session_pointer_state(*service_, "s"), nullptr);
  EXPECT_EQ(find_session_pointer_state(*service_, "x"), nullptr);
  service_->live.poison_for_test();
  EXPECT_EQ(send_session_pointer(*service_, "s", 1, 1).error(), "ERR_TRANSPORT_ACTIVE_SESSION_LOCKED");
  EXPECT_EQ(find_session_pointer_state(*service_, "s"), nullptr);
  EXPECT_FALSE(has_live_sessions(*service_));
  service_->live.clear_poison();
  EXPECT_TRUE(has_live_sessions(*service_));
}

TEST_F(QueriesTest, SnapshotsOnlyOfAuthenticatedRecords) {
  for (State s : {State::Connecting, State::Authenticating, State::Closed, State::Failed}) {
    put("r", s);
    EXPECT_EQ(find_session_snapshot(*service_, "r"), std::nullopt) << state_log_name(s);
  }
  put("r", State::Authenticated);
  EXPECT_TRUE(find_session_snapshot(*service_, "r"));
}

TEST_F(QueriesTest, RecoveryProbeClosesOnlyLiveSessions) {
  put("s", State::Authenticated);
  EXPECT_EQ(close_session_for_recovery_probe(*service_, "s").error(), "ERR_VALIDATION_NO_SESSION");
  std::shared_ptr<FakeConnection> c;
  live_handles("s", &c);
  ASSERT_TRUE(close_session_for_recovery_probe(*service_, "s"));
  EXPECT_EQ(c->closed_with, (FakeConnection::CloseCode{7, "recovery probe"}));
  EXPECT_TRUE(is_live("s")) << "the receivers end the session";
  EXPECT_EQ(record("s").state, State::Authenticated);
  service_->live.poison_for_test();
  EXPECT_EQ(close_session_for_recovery_probe(*service_, "s").error(), "ERR_TRANSPORT_ACTIVE_SESSION_LOCKED");
  service_->live.clear_poison();
}

TEST_F(QueriesTest, ConnectedPeerIdsListLiveAuthenticatedSessions) {
  auto& out = put("out", State::Authenticated, kNow, kDevice);
  out.discovery_id = "disc-1";
  live_handles("out");
  put("stale", State::Authenticated, kNow, "kv-stale");  // handles gone
  put("pending", State::Authenticating, kNow, "kv-pending");
  live_handles("pending");
  EXPECT_EQ(connected_peer_ids(*service_), (std::vector<std::string>{kDevice, "disc-1"}));
  service_->sessions.poison_for_test();
  EXPECT_TRUE(connected_peer_ids(*service_).empty());
  service_->sessions.clear_poison();
}

TEST_F(QueriesTest, LeaseCapabilityAndBoundaryReports) {
  put("s", State::Authenticated);
  EXPECT_FALSE(find_session_handles(*service_, "s"));
  live_handles("s");
  EXPECT_TRUE(find_session_handles(*service_, "s"));
  lease_ = false;
  EXPECT_FALSE(find_session_handles(*service_, "s"));

  EXPECT_EQ(session_control_state(*service_, "s"), (std::pair<uint8_t, double>{255, 0.0}));
  boundary_ = {2, 0.25};
  EXPECT_EQ(session_control_state(*service_, "s"), (std::pair<uint8_t, double>{2, 0.25}));
  EXPECT_EQ(session_control_state(*service_, "s"), (std::pair<uint8_t, double>{255, 0.0})) << "taken once";
  EXPECT_EQ(session_control_state(*service_, "missing"), (std::pair<uint8_t, double>{255, 0.0}));
  EXPECT_TRUE(equals_ignoring_ascii_case("Kv-AbC", "kV-aBc"));
  EXPECT_FALSE(equals_ignoring_ascii_case("\xc3\xa9", "\xc3\x89"));
}

}  // namespace
}  // namespace danvelo::transport
