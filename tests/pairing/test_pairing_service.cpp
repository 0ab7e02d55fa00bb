// The session table, the decision path, the status and the local-network rule, without sockets.
#include "pairing/pairing_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "diagnostics/log.h"
#include "identity/device_id.h"
#include "pairing/pairing_operations.h"
#include "pairing/pairing_session.h"
#include "pairing/pairing_status.h"
#include "platform/files.h"
#include "platform/sim/sim_key_protection.h"
#include "platform/sim/sim_platform.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"

namespace danvelo::pairing {
namespace {
using ::testing::HasSubstr;

constexpr uint64_t kNow = 1'700'000'000'000;

class PairingServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = platform::sim::install_sim_platform();
    sim_.env->set("CHRONIK_DIR", (dir_.path() / "logs").string());
    diagnostics::reset_logging_for_test();
    auto store = load_trusted_store(dir_.path());
    ASSERT_TRUE(store);
    store_ = *store;
    PairingServiceOptions options;
    options.clock = &clock_;
    service_ = std::make_shared<PairingService>(&app_, nullptr, store_, "123456789", options);
  }
  void TearDown() override {
    diagnostics::reset_logging_for_test();
    platform::reset();
  }
  std::string log() const { return platform::read_file(dir_.path() / "logs" / "app" / "app.log").value_or(""); }

  // Puts a record straight into the table.
  void put(std::string id, PairingSessionState state, uint64_t created, std::optional<std::string> device = std::nullopt) {
    PairingSession s;
    s.session_id = id;
    s.state = state;
    s.created_at_millis = created;
    s.remote_device_id = std::move(device);
    (*service_->sessions.lock())->insert_or_assign(id, s);
  }
  size_t table_size() { return (*service_->sessions.lock())->size(); }
  bool has(const std::string& id) { return (*service_->sessions.lock())->contains(id); }
  PairingSession record(const std::string& id) { return (*service_->sessions.lock())->at(id); }

  testing::TempDir dir_;
  platform::sim::SimPlatform sim_;
  base::ManualClock clock_{static_cast<int64_t>(kNow) * 1000};
  testing::RecordingApp app_;
  std::shared_ptr<TrustedDeviceStore> store_;
  PairingServiceHandle service_;
};

TEST(PairingLanRule, AddressTable) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"10.1.2.3", true},        {"172.31.0.1", true},   {"192.168.1.5", true},  {"169.254.3.4", true},
      {"127.0.0.1", true},       {"100.100.0.1", true},  {"100.64.0.1", true},   {"198.19.255.255", true},
      {"198.18.0.0", true},      {"::1", true},          {"fe80::1", true},      {"febf::1", true},
      {"fd00::1", true},         {"fc00::1", true},      {"8.8.8.8", false},     {"172.32.0.1", false},
      {"172.15.255.255", false}, {"100.128.0.1", false}, {"198.20.0.1", false},  {"::ffff:192.168.1.5", false},
      {"fec0::1", false},        {"2001:db8::1", false}, {"0.0.0.0", false},     {"255.255.255.255", false},
  };
  for (const auto& [text, lan] : cases) EXPECT_EQ(is_pairing_lan_address(asio::ip::make_address(text)), lan) << text;
}

TEST(PairingEndpoints, ParseTable) {
  const std::string kInvalid = "发现端点地址无效";
  const std::string kNotLan = "只允许连接局域网配对端点";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"192.168.1.20:24816", ""},       {"100.64.0.1:24816", ""},       {"198.19.0.1:24816", ""},
      {"[fe80::1]:24816", ""},          {"[fd00::1]:24816", ""},        {"192.168.1.20:24817", kNotLan},
      {"8.8.8.8:24816", kNotLan},       {"100.128.0.1:24816", kNotLan}, {"[2001:db8::1]:24816", kNotLan},
      {"not an address", kInvalid},     {"192.168.1.20", kInvalid},     {"192.168.1.20:", kInvalid},
      {"192.168.1.20:99999", kInvalid}, {"192.168.1.20:+1", kInvalid},  {"fe80::1:24816", kInvalid},
      {"[fe80::1:24816", kInvalid},     {"[10.0.0.1]:24816", kInvalid}, {"", kInvalid},
  };
  for (const auto& [text, error] : cases) {
    auto r = parse_pairing_endpoint(text);
    if (error.empty()) {
      ASSERT_TRUE(r) << text << ": " << r.error().detail;
      EXPECT_EQ(r->port(), kPairingPort);
    } else {
      ASSERT_FALSE(r) << text;
      EXPECT_EQ(r.error(), PairingError::protocol(error)) << text;
    }
  }
  // The first failure ends the collection.
  auto list = collect_pairing_endpoints({"10.0.0.1:24816", "10.0.0.2:24817", "junk"});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().detail, kNotLan);
  EXPECT_EQ(collect_pairing_endpoints({"10.0.0.1:24816", "[fe80::2]:24816"})->size(), 2u);
}

TEST(PairingEndpoints, EmptyCandidateListFailsAsTimeout) {
  auto r = connect_pairing_candidates({}, "pair-000000000000000000000000");
  ASSERT_FALSE(r);
  const std::string detail = format_pairing_error(PairingError::io(r.error().text));
  EXPECT_EQ(detail, "ERR_PAIRING_IO: 没有可用的配对地址");
  EXPECT_EQ(map_pairing_error_code(detail), "ERR_PAIRING_TIMEOUT");
}

TEST(PairingDeviceCode, FlashConnectRule) {
  EXPECT_EQ(normalize_device_code(" 123-456 789 "), "123456789");
  EXPECT_TRUE(device_codes_match("123-456 789", "123456789"));
  EXPECT_TRUE(device_codes_match("abc", "ABC"));
  EXPECT_FALSE(device_codes_match("123456780", "123456789"));
  EXPECT_FALSE(device_codes_match(" - ", ""));
  EXPECT_FALSE(device_codes_match("", ""));
}

TEST(PairingLabels, SessionLogLabel) {
  EXPECT_EQ(session_log_label("pair-0123456789abcdef01234567"), "01234567");
  EXPECT_EQ(session_log_label("pair-01234567"), "01234567");
  EXPECT_EQ(session_log_label("pair-0123456"), "session");
  EXPECT_EQ(session_log_label("disc-0123456789abcdef"), "session");
  EXPECT_EQ(session_log_label("pair-0123456\xc3\xa9xyz"), "session");  // the cut would split é
}

TEST_F(PairingServiceTest, CreatesConnectingSessionsUpToFourActive) {
  auto first = create_pairing_session(*service_, PairingDirection::Outgoing, "disc-1");
  ASSERT_TRUE(first);
  EXPECT_THAT(first->session_id, ::testing::MatchesRegex("pair-[0-9a-f]{24}"));
  const auto r = record(first->session_id);
  EXPECT_EQ(r.state, PairingSessionState::Connecting);
  EXPECT_EQ(r.discovery_id, "disc-1");
  EXPECT_EQ(r.created_at_millis, kNow);
  EXPECT_EQ(app_.emitter.count(kPairingStatusEvent), 1u);

  put("pair-a", PairingSessionState::AwaitingConfirmation, kNow);
  put("pair-b", PairingSessionState::LocalConfirmed, kNow);
  put("pair-c", PairingSessionState::Connecting, kNow);
  put("pair-done", PairingSessionState::Paired, kNow);
  auto fifth = create_pairing_session(*service_, PairingDirection::Incoming, std::nullopt);
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error(), PairingError::unavailable("进行中的配对请求过多，请稍后重试"));
  EXPECT_EQ(pairing_command_error(fifth.error()), "ERR_PAIRING_TOO_MANY");
  EXPECT_EQ(table_size(), 5u);

  service_->sessions.poison_for_test();
  EXPECT_EQ(create_pairing_session(*service_, PairingDirection::Incoming, std::nullopt).error(),
            PairingError::unavailable("配对会话状态不可用"));
}

TEST_F(PairingServiceTest, PrunesTerminalSessionsAfterTenMinutes) {
  put("pair-young", PairingSessionState::Failed, kNow - 599999);
  put("pair-old", PairingSessionState::Expired, kNow - 600000);
  put("pair-old-active", PairingSessionState::AwaitingConfirmation, kNow - 900000);
  put("pair-future", PairingSessionState::Rejected, kNow + 5000);
  ASSERT_TRUE(create_pairing_session(*service_, PairingDirection::Incoming, std::nullopt));
  EXPECT_TRUE(has("pair-young"));
  EXPECT_FALSE(has("pair-old"));
  EXPECT_TRUE(has("pair-old-active"));
  EXPECT_TRUE(has("pair-future"));
}

// Answers and events alike carry the revision of their snapshot; a later snapshot has the higher
// one, so the page can drop one that reaches it late (a confirmation's answer after the event of
// the pairing it completed).
TEST_F(PairingServiceTest, EveryStatusCarriesARisingRevision) {
  const uint64_t first = pairing_status_snapshot(*service_).status_revision;
  put("pair-1", PairingSessionState::AwaitingConfirmation, kNow);
  mark_local_confirmed(*service_, "pair-1");
  uint64_t emitted = 0;
  for (const auto& [name, payload] : app_.emitter.events())
    if (name == kPairingStatusEvent) emitted = payload["statusRevision"].get<uint64_t>();
  EXPECT_GT(emitted, first);
  EXPECT_GT(pairing_status_snapshot(*service_).status_revision, emitted);
}

TEST_F(PairingServiceTest, EvictsOldestTerminalAtThirtyTwoRecords) {
  for (int i = 0; i < 31; ++i) put("pair-t" + std::to_string(i), PairingSessionState::Paired, kNow - 1000 + i);
  put("pair-active", PairingSessionState::Connecting, kNow - 5000);
  auto created = create_pairing_session(*service_, PairingDirection::Incoming, std::nullopt);
  ASSERT_TRUE(created);
  EXPECT_EQ(table_size(), 32u);
  EXPECT_FALSE(has("pair-t0"));
  EXPECT_TRUE(has("pair-t1"));
  EXPECT_TRUE(has("pair-active"));
}

TEST_F(PairingServiceTest, StatusJsonGolden) {
  const auto fresh = pairing_status_snapshot(*service_);
  EXPECT_EQ(base::json::dump_compact(to_json(fresh)),
            R"({"listenerReady":false,"listenerError":null,"listenerPortInUse":null,"sessions":[],"trustedDevices":[],"statusRevision":)" +
                std::to_string(fresh.status_revision) + "}");
  PublicKeyBytes key{};
  key.fill(7);
  key[0] = 0x10;
  ASSERT_TRUE(save_trusted_device(*store_, key, "Desk", 1234));
  put("pair-1", PairingSessionState::Connecting, 1000);
  put("pair-3", PairingSessionState::Failed, 3000);
  put("pair-2", PairingSessionState::Connecting, 2000);
  {
    auto table = service_->sessions.lock();
    auto& s = (**table)["pair-3"];
    s.direction = PairingDirection::Outgoing;
    s.discovery_id = "disc-9";
    s.expires_at_millis = base::json::uint128{1} << 70;
    s.error = "ERR_PAIRING_TIMEOUT";
    s.error_code = "unknown";
  }
  service_->listener_ready = true;
  const auto ids = identity::derive_device_id(key);
  const auto status = to_json(pairing_status_snapshot(*service_));
  EXPECT_EQ(base::json::dump_compact(status["sessions"][0]),
            R"({"sessionId":"pair-3","direction":"outgoing","state":"failed","discoveryId":"disc-9","remoteDeviceId":null,)"
            R"("remoteName":null,"remoteFingerprint":null,"remoteDeviceCode":null,"verificationCode":null,)"
            R"("expiresAtMillis":1180591620717411303424,"error":"ERR_PAIRING_TIMEOUT","errorCode":"unknown"})");
  EXPECT_EQ(status["sessions"][1]["sessionId"], "pair-2");
  EXPECT_EQ(status["sessions"][2]["sessionId"], "pair-1");
  EXPECT_EQ(base::json::dump_compact(status["trustedDevices"]),
            R"([{"deviceId":")" + ids.device_id + R"(","displayName":"Desk","fingerprint":")" + ids.fingerprint +
                R"(","pairedAtMillis":1234}])");
  EXPECT_EQ(status["listenerReady"], true);

  // A poisoned table still shows the listener and the trusted devices.
  service_->sessions.poison_for_test();
  const auto poisoned = to_json(pairing_status_snapshot(*service_));
  EXPECT_TRUE(poisoned["sessions"].empty());
  EXPECT_EQ(poisoned["trustedDevices"].size(), 1u);
}

TEST_F(PairingServiceTest, TransitionTable) {
  put("pair-000000000000000000000001", PairingSessionState::Connecting, kNow);
  const std::string id = "pair-000000000000000000000001";
  const std::string fingerprint = "AA:BB:CC:DD:EE:FF:00:11";

  mark_awaiting_confirmation(*service_, id, "kv-peer", "Peer", fingerprint, "042042", kNow + 120000);
  auto s = record(id);
  EXPECT_EQ(s.state, PairingSessionState::AwaitingConfirmation);
  EXPECT_EQ(s.remote_device_code, identity::derive_device_code(fingerprint));
  EXPECT_EQ(s.verification_code, "042042");
  EXPECT_EQ(s.expires_at_millis, kNow + 120000);

  mark_local_confirmed(*service_, id);
  EXPECT_EQ(record(id).expires_at_millis, kNow + 120000);  // the deadline stays visible
  mark_expired(*service_, id);
  s = record(id);
  EXPECT_EQ(s.state, PairingSessionState::Expired);
  EXPECT_EQ(s.error_code, "timeout");
  EXPECT_EQ(s.error, "配对确认已超时");
  EXPECT_FALSE(s.expires_at_millis);

  // Failing a terminal record changes nothing but still logs and emits.
  const size_t before = app_.emitter.count(kPairingStatusEvent);
  fail_pairing_session(*service_, id, "ERR_PAIRING_IO: Connection refused (os error 111)");
  EXPECT_EQ(record(id).state, PairingSessionState::Expired);
  EXPECT_EQ(app_.emitter.count(kPairingStatusEvent), before + 1);

  put("pair-000000000000000000000002", PairingSessionState::Connecting, kNow);
  fail_pairing_session(*service_, "pair-000000000000000000000002", "ERR_PAIRING_IO: Connection refused (os error 111)");
  s = record("pair-000000000000000000000002");
  EXPECT_EQ(s.state, PairingSessionState::Failed);
  EXPECT_EQ(s.error_code, "unknown");
  EXPECT_EQ(s.error, "ERR_PAIRING_TARGET_UNREACHABLE");

  // No transition leaves a terminal state.
  finish_pairing_rejected(*service_, id, PairingRejectCode::SelfIdentity, "检测到本机身份");
  EXPECT_EQ(record(id).error_code, "timeout");
  EXPECT_FALSE(mark_paired(*service_, id));
  mark_local_confirmed(*service_, id);
  mark_awaiting_confirmation(*service_, id, "kv-other", "Other", fingerprint, "111111", kNow + 120000);
  s = record(id);
  EXPECT_EQ(s.state, PairingSessionState::Expired);
  EXPECT_EQ(s.verification_code, "042042");
  EXPECT_FALSE(mark_paired(*service_, "pair-unknown"));  // no record: no transition line, still an event

  const std::string text = log();
  EXPECT_THAT(text, HasSubstr("session=00000000 state=Connecting->AwaitingConfirmation error=none"));
  EXPECT_THAT(text, HasSubstr("session=00000000 state=LocalConfirmed->Expired error=配对确认已超时"));
  EXPECT_THAT(text, HasSubstr("session=00000000 state=Expired->Expired error=配对确认已超时"));
  EXPECT_THAT(text, HasSubstr("session=00000000 state=Connecting->Failed error=ERR_PAIRING_TARGET_UNREACHABLE"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("state=Expired->Rejected")));
  EXPECT_THAT(text, HasSubstr("session=pair-000000000000000000000001 failed detail=ERR_PAIRING_IO: Connection refused"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("state=Paired")));
}

TEST_F(PairingServiceTest, DecisionsThroughTheChannel) {
  auto created = create_pairing_session(*service_, PairingDirection::Incoming, std::nullopt);
  ASSERT_TRUE(created);
  const std::string id = created->session_id;
  EXPECT_EQ(submit_pairing_decision(*service_, id, PairingDecision::Confirm).error(),
            PairingError::protocol("当前配对状态不能执行该操作"));
  EXPECT_EQ(submit_pairing_decision(*service_, "pair-nope", PairingDecision::Confirm).error(),
            PairingError::protocol("未找到配对会话"));
  EXPECT_EQ(pairing_command_error(PairingError::protocol("未找到配对会话")), "ERR_PAIRING_FAILED");

  mark_awaiting_confirmation(*service_, id, "kv-peer", "Peer", "AA", "000001", kNow + 120000);
  EXPECT_TRUE(submit_pairing_decision(*service_, id, PairingDecision::Confirm));
  EXPECT_EQ(submit_pairing_decision(*service_, id, PairingDecision::Confirm).error(), PairingError::protocol("配对决定已经提交"));
  PairingDecision taken;
  EXPECT_EQ(created->decisions.try_receive(taken), DecisionReceiver::Outcome::Received);
  EXPECT_EQ(taken, PairingDecision::Confirm);
  EXPECT_EQ(created->decisions.try_receive(taken), DecisionReceiver::Outcome::Empty);
  // A reject replaces a confirm the thread has not taken yet: the user's reject wins.
  EXPECT_TRUE(submit_pairing_decision(*service_, id, PairingDecision::Confirm));
  EXPECT_TRUE(submit_pairing_decision(*service_, id, PairingDecision::Reject));
  EXPECT_EQ(record(id).state, PairingSessionState::AwaitingConfirmation);  // the thread carries it out
  EXPECT_EQ(created->decisions.try_receive(taken), DecisionReceiver::Outcome::Received);
  EXPECT_EQ(taken, PairingDecision::Reject);

  // The thread has ended: confirming reports it, rejecting applies locally.
  { DecisionReceiver gone = std::move(created->decisions); }
  EXPECT_EQ(submit_pairing_decision(*service_, id, PairingDecision::Confirm).error(), PairingError::protocol("配对会话已经断开"));
  auto rejected = reject_pairing_session(*service_, id);
  ASSERT_TRUE(rejected);
  ASSERT_EQ(rejected->sessions.size(), 1u);
  EXPECT_EQ(rejected->sessions[0].state, PairingSessionState::Rejected);
  EXPECT_EQ(rejected->sessions[0].error_code, "initiator_cancelled");
  EXPECT_EQ(rejected->sessions[0].error, "已取消配对");

  // Rejecting a terminal session succeeds and changes nothing.
  put("pair-paired", PairingSessionState::Paired, kNow);
  EXPECT_TRUE(reject_pairing_session(*service_, "pair-paired"));
  EXPECT_EQ(record("pair-paired").state, PairingSessionState::Paired);

  // Once the channel is released a rejection of an active record is applied locally.
  put("pair-released", PairingSessionState::AwaitingConfirmation, kNow);
  EXPECT_TRUE(reject_pairing_session(*service_, "pair-released"));
  EXPECT_EQ(record("pair-released").state, PairingSessionState::Rejected);
  release_decision_channel(*service_, id);
  EXPECT_TRUE((*service_->decisions.lock())->empty());
}

TEST_F(PairingServiceTest, ConfirmReturnsAfterBoundedPolling) {
  auto created = create_pairing_session(*service_, PairingDirection::Incoming, std::nullopt);
  ASSERT_TRUE(created);
  mark_awaiting_confirmation(*service_, created->session_id, "kv-peer", "Peer", "AA", "000001", kNow + 120000);
  const auto start = std::chrono::steady_clock::now();
  auto status = confirm_pairing_session(*service_, created->session_id);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(status);
  EXPECT_EQ(status->sessions[0].state, PairingSessionState::AwaitingConfirmation);  // no thread took it
  EXPECT_GE(waited, kConfirmPollRounds * kConfirmPollInterval);
}

TEST_F(PairingServiceTest, ForgetAndTransportMarking) {
  PublicKeyBytes key{};
  key.fill(9);
  key[0] = 0x10;
  const auto device = identity::derive_device_id(key).device_id;
  ASSERT_TRUE(save_trusted_device(*store_, key, "Desk", 1));
  put("pair-live", PairingSessionState::AwaitingConfirmation, kNow, device);
  EXPECT_EQ(forget_trusted_device(*service_, device).error(), PairingError::protocol("设备正在配对，不能删除可信记录"));

  const size_t before = app_.emitter.count(kPairingStatusEvent);
  mark_paired_by_transport(*service_, device);
  EXPECT_EQ(record("pair-live").state, PairingSessionState::Paired);
  EXPECT_EQ(app_.emitter.count(kPairingStatusEvent), before + 1);
  mark_paired_by_transport(*service_, device);
  EXPECT_EQ(app_.emitter.count(kPairingStatusEvent), before + 1);

  put("pair-other", PairingSessionState::Failed, kNow, "kv-other");
  auto forgotten = forget_trusted_device(*service_, device);
  ASSERT_TRUE(forgotten);
  EXPECT_TRUE(forgotten->trusted_devices.empty());
  EXPECT_FALSE(has("pair-live"));
  EXPECT_TRUE(has("pair-other"));
  EXPECT_EQ(forget_trusted_device(*service_, device).error(), PairingError::protocol("未找到可信设备"));

  PairingService no_store(&app_, nullptr, nullptr, "123456789");
  EXPECT_EQ(forget_trusted_device(no_store, device).error(), PairingError::unavailable("可信设备库不可用"));
}

TEST_F(PairingServiceTest, DeviceCodeFallsBackToTheIdentity) {
  platform::sim::SimKeyProtection protection;
  auto identity = identity::load_or_create_identity(dir_.path() / "id", protection);
  ASSERT_TRUE(identity);
  auto store = std::make_shared<identity::IdentityStore>(*identity);
  PairingService service(&app_, store, nullptr, "000000000");
  EXPECT_EQ(local_device_code(service), "000000000");
  service.device_code.poison_for_test();
  EXPECT_EQ(local_device_code(service), identity::device_identity_summary(*store)->device_code);
}

TEST_F(PairingServiceTest, ApplicationHandleStopsTheListener) {
  auto kept = make_application_handle(service_);
  auto copy = kept;
  kept.reset();
  EXPECT_FALSE(service_->listener_stop);
  copy.reset();
  EXPECT_TRUE(service_->listener_stop);
}

TEST_F(PairingServiceTest, ListenerErrorRecord) {
  service_->listener_ready = true;
  record_listener_error(*service_, "配对监听已停止：boom");
  EXPECT_FALSE(service_->listener_ready);
  EXPECT_EQ(listener_error_snapshot(*service_), "配对监听已停止：boom");
  EXPECT_THAT(log(), HasSubstr("listener failed error=配对监听已停止：boom"));
  service_->listener_error.poison_for_test();
  EXPECT_EQ(listener_error_snapshot(*service_), std::nullopt);
  EXPECT_TRUE(to_json(pairing_status_snapshot(*service_))["listenerError"].is_null());
}

}  // namespace
}  // namespace danvelo::pairing
