// The status snapshot: golden JSON, order of records, live metrics and controller edge, and what
// poisoned locks give.
#include "transport/transport_status.h"

#include <gtest/gtest.h>

#include "transport/transport_fixture.h"

namespace danvelo::transport {
namespace {
using testing::fake_handles;
using testing::kNow;
using State = TransportSessionState;

class TransportStatusTest : public testing::TransportFixture {};

TEST_F(TransportStatusTest, GoldenJsonWithNullsAndEnumerations) {
  auto& full = put("0123456789abcdef0123456789abcdef", State::Closed, kNow, "kv-peer", TransportDirection::Incoming);
  full.discovery_id = "disc-1";
  full.generation = "0011223344556677";
  full.remote_name = "Peer";
  full.remote_fingerprint = "AA:BB";
  full.remote_platform = "linux";
  full.error = "ERR_TRANSPORT_SESSION_SUPERSEDED";
  full.close_reason = SessionCloseReason::RemoteUserDisconnect;
  full.protocol = ProtocolInfo{1, 3, {"heartbeat", "input_lease"}};
  full.remote_runtime = RemoteRuntime{"windows", "x86_64", true, false};
  put("ffffffffffffffffffffffffffffffff", State::Connecting, kNow - 1);

  auto json = base::json::dump_compact(transport_status_json(build_transport_status(*service_)));
  EXPECT_EQ(json,
            R"({"endpointReady":false,"endpointError":null,"udpPort":24816,"sessions":[)"
            R"({"sessionId":"0123456789abcdef0123456789abcdef","discoveryId":"disc-1","generation":"0011223344556677",)"
            R"("direction":"incoming","state":"closed","remoteAddress":"192.168.1.20:24816","remoteDeviceId":"kv-peer",)"
            R"("remoteName":"Peer","remoteFingerprint":"AA:BB","remoteDeviceCode":"519343548","remotePlatform":"linux",)"
            R"("error":"ERR_TRANSPORT_SESSION_SUPERSEDED",)"
            R"("closeReason":"remote_user_disconnect","protocol":{"major":1,"minor":3,"capabilities":["heartbeat","input_lease"]},)"
            R"("remoteRuntime":{"platform":"windows","architecture":"x86_64","captureReady":true,"injectionReady":false},)"
            R"("metrics":null,"controllerEdge":null,"createdAtMillis":1700000000000},)"
            R"({"sessionId":"ffffffffffffffffffffffffffffffff","discoveryId":null,"generation":null,"direction":"outgoing",)"
            R"("state":"connecting","remoteAddress":"192.168.1.20:24816","remoteDeviceId":null,"remoteName":null,)"
            R"("remoteFingerprint":null,"remoteDeviceCode":null,"remotePlatform":null,"error":null,"closeReason":null,"protocol":null,"remoteRuntime":null,"metrics":null,)"
            R"("controllerEdge":null,"createdAtMillis":1699999999999}],"portsInUse":[]})");
}

TEST_F(TransportStatusTest, EnumerationNames) {
  const std::vector<std::pair<SessionCloseReason, std::string>> reasons = {
      {SessionCloseReason::UserDisconnect, "user_disconnect"}, {SessionCloseReason::RemoteUserDisconnect, "remote_user_disconnect"},
      {SessionCloseReason::Preempted, "preempted"},            {SessionCloseReason::TrustRevoked, "trust_revoked"},
      {SessionCloseReason::TransportError, "transport_error"}, {SessionCloseReason::HeartbeatTimeout, "heartbeat_timeout"},
      {SessionCloseReason::SystemSleep, "system_sleep"}};
  for (const auto& [r, name] : reasons) EXPECT_EQ(close_reason_json_name(r), name);
  EXPECT_EQ(close_reason_debug(SessionCloseReason::HeartbeatTimeout), "Some(HeartbeatTimeout)");
  EXPECT_EQ(close_reason_debug(std::nullopt), "None");
  const char* states[] = {"connecting", "authenticating", "authenticated", "closed", "failed"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(state_json_name(static_cast<State>(i)), states[i]);
  EXPECT_EQ(state_log_name(State::Authenticating), "Authenticating");
}

TEST_F(TransportStatusTest, NewestFirstAndStableForEqualTimes) {
  put("a", State::Closed, kNow - 10);
  put("b", State::Closed, kNow);
  put("c", State::Closed, kNow);
  put("d", State::Closed, kNow + 10);
  auto first = build_transport_status(*service_);
  ASSERT_EQ(first.sessions.size(), 4u);
  EXPECT_EQ(first.sessions.front().session_id, "d");
  EXPECT_EQ(first.sessions.back().session_id, "a");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(build_transport_status(*service_).sessions, first.sessions);
}

TEST_F(TransportStatusTest, LiveSessionsGetFreshMetricsAndControllerEdge) {
  uint8_t edge = 0;
  hooks_.control_queue_depths = [](control::ControlSession&) { return std::pair<uint64_t, uint64_t>{2, 5}; };
  hooks_.controller_edge_code = [&](control::ControlSession&) { return edge; };
  make_service(store_);
  put("live", State::Authenticated);
  auto& ended = put("ended", State::Closed);
  ended.metrics = TransportMetrics{.rtt_micros = 99};
  put("connecting", State::Connecting);
  auto h = fake_handles();
  h.control = testing::stand_in<control::ControlSession>();
  put_live("live", h);

  auto find = [](const TransportStatus& s, const std::string& id) {
    for (const auto& r : s.sessions)
      if (r.session_id == id) return r;
    return TransportSession{};
  };
  const std::vector<std::pair<uint8_t, std::optional<sharing::EdgeDirection>>> edges = {
      {0, std::nullopt}, {1, sharing::EdgeDirection::Left}, {2, sharing::EdgeDirection::Right},
      {3, sharing::EdgeDirection::Top}, {4, sharing::EdgeDirection::Bottom}, {5, std::nullopt}, {255, std::nullopt}};
  for (const auto& [code, expected] : edges) {
    edge = code;
    auto status = build_transport_status(*service_);
    auto live = find(status, "live");
    ASSERT_TRUE(live.metrics);
    EXPECT_EQ(live.metrics->rtt_micros, 1500u);
    EXPECT_EQ(live.metrics->high_priority_queue_depth, 2u);
    EXPECT_EQ(live.metrics->reliable_input_queue_depth, 5u);
    EXPECT_EQ(live.controller_edge, expected) << int(code);
  }
  auto status = build_transport_status(*service_);
  EXPECT_EQ(find(status, "ended").metrics->rtt_micros, 99u);
  EXPECT_EQ(find(status, "ended").controller_edge, std::nullopt);
  EXPECT_EQ(find(status, "connecting").metrics, std::nullopt);
  EXPECT_EQ(record("live").metrics, std::nullopt) << "the table keeps no live metrics";

  service_->live.poison_for_test();
  EXPECT_EQ(find(build_transport_status(*service_), "live").metrics, std::nullopt);
  service_->live.clear_poison();
}

TEST_F(TransportStatusTest, PoisonedLocksGiveEmptyValues) {
  put("a", State::Closed);
  **service_->endpoint_slot.lock() = EndpointSlot{};
  service_->sessions.poison_for_test();
  service_->endpoint_slot.poison_for_test();
  service_->endpoint_error.poison_for_test();
  auto status = build_transport_status(*service_);
  EXPECT_TRUE(status.sessions.empty());
  EXPECT_FALSE(status.endpoint_ready);
  EXPECT_EQ(status.endpoint_error, std::nullopt);
  publish_transport_status(*service_);
  EXPECT_EQ(status_events(), 1u);
  EXPECT_EQ(base::json::dump_compact(app_.emitter.events().back().second["sessions"]), "[]");
}

}  // namespace
}  // namespace danvelo::transport
