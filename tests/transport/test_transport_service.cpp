// Session records: admission with pruning and limits, the transition table, handle release,
// peer trust revocation and shutdown; every change logged once and always published.
#include "transport/transport_service.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "transport/transport_fixture.h"
#include "transport/transport_status.h"

namespace danvelo::transport {
namespace {
using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeConnection;
using testing::fake_handles;
using testing::kNow;
using State = TransportSessionState;
using Reason = SessionCloseReason;

class TransportServiceTest : public testing::TransportFixture {};

TEST_F(TransportServiceTest, AdmissionCreatesAConnectingRecordAndPublishes) {
  auto id = create_transport_session(*service_, TransportDirection::Outgoing, "192.168.1.20:24816", "disc-1");
  ASSERT_TRUE(id) << id.error();
  EXPECT_THAT(*id, ::testing::MatchesRegex("[0-9a-f]{32}"));
  auto r = record(*id);
  EXPECT_EQ(r.state, State::Connecting);
  EXPECT_EQ(r.discovery_id, "disc-1");
  EXPECT_EQ(r.direction, TransportDirection::Outgoing);
  EXPECT_EQ(r.remote_address, "192.168.1.20:24816");
  EXPECT_EQ(r.created_at_millis, kNow);
  EXPECT_EQ(status_events(), 1u);
  EXPECT_THAT(log(), HasSubstr("event=session_created session=" + id->substr(0, 8) +
                               " direction=Outgoing remote=192.168.1.20:24816"));
}

TEST_F(TransportServiceTest, PruningKeeps599999AndDrops600000) {
  put("young", State::Closed, kNow - 599'999);
  put("old", State::Failed, kNow - 600'000);
  put("active-old", State::Authenticated, kNow - 900'000);
  put("future", State::Closed, kNow + 5);  // age below 0 counts as 0
  ASSERT_TRUE(create_transport_session(*service_, TransportDirection::Incoming, "10.0.0.2:1", std::nullopt));
  EXPECT_TRUE(has("young"));
  EXPECT_FALSE(has("old"));
  EXPECT_TRUE(has("active-old"));
  EXPECT_TRUE(has("future"));
}

TEST_F(TransportServiceTest, EightAuthenticatedRefuseANinthInEitherDirection) {
  for (int i = 0; i < 8; ++i) put("a" + std::to_string(i), State::Authenticated);
  put("ended", State::Closed);
  for (auto dir : {TransportDirection::Incoming, TransportDirection::Outgoing}) {
    auto r = create_transport_session(*service_, dir, "10.0.0.2:1", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "ERR_TRANSPORT_TOO_MANY_SESSIONS");
  }
  EXPECT_EQ(table_size(), 9u);
  EXPECT_EQ(status_events(), 0u) << "a refused admission publishes nothing";
}

// Incoming attempts still proving themselves have a budget of their own, one per source address;
// neither they nor the user's unproven dials take room from the other.
TEST_F(TransportServiceTest, UnprovenIncomingAttemptsHaveTheirOwnBudgetOnePerSource) {
  std::vector<std::string> u;
  for (int i = 0; i < 15; ++i) {
    auto id = create_transport_session(*service_, TransportDirection::Incoming, fmt::format("10.0.1.{}:5000", i), std::nullopt);
    ASSERT_TRUE(id) << id.error();
    if (i % 2) mark_session_authenticating(*service_, *id);
    u.push_back(*id);
  }
  auto incoming = [&](const std::string& id, State state, const std::string& address) {
    put(id, state, kNow, std::nullopt, TransportDirection::Incoming).remote_address = address;
  };
  for (int i = 0; i < 5; ++i) put("p" + std::to_string(i), State::Authenticated);  // six proven with "proven"
  put("dial", State::Connecting);
  incoming("proven", State::Authenticated, "10.0.2.1:24816");
  incoming("ended", State::Failed, "10.0.2.2:24816");

  struct Case {
    TransportDirection direction;
    std::string address;
    std::string error;  // empty: admitted
  };
  const std::vector<Case> cases = {
      {TransportDirection::Incoming, "10.0.1.3:6000", "ERR_TRANSPORT_SOURCE_BUSY"},   // same address, other port
      {TransportDirection::Incoming, "10.0.2.1:6000", ""},                            // its session is proven
      {TransportDirection::Incoming, "10.0.2.3:6000", ""},  // the budget is full: one held attempt makes room
      {TransportDirection::Outgoing, "10.0.1.4:24816", ""},                           // the user's dial
      {TransportDirection::Outgoing, "10.0.1.5:24816", ""},
  };
  for (const auto& c : cases) {
    auto r = create_transport_session(*service_, c.direction, c.address, std::nullopt);
    if (c.error.empty()) EXPECT_TRUE(r) << c.address << ": " << r.error();
    else EXPECT_EQ(r ? std::string("admitted") : r.error(), c.error) << c.address;
  }
  // A proven session frees the source and makes room in the budget, not in the cap.
  change_session(*service_, u[7], [](TransportSession& r) { r.state = State::Authenticated; });
  EXPECT_TRUE(create_transport_session(*service_, TransportDirection::Incoming, "10.0.1.7:6001", std::nullopt));
  change_session(*service_, u[8], [](TransportSession& r) { r.state = State::Authenticated; });
  auto full = create_transport_session(*service_, TransportDirection::Outgoing, "10.0.3.1:24816", std::nullopt);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "ERR_TRANSPORT_TOO_MANY_SESSIONS") << "eight proven now";
}

// A full budget of unproven incoming attempts evicts the held attempt of lowest standing, the
// oldest of those; never one that stands above the newcomer, nor one of its own standing within
// its grace unless churned. A newcomer that may evict nobody is held beyond the budget unless its
// source churned or the hard cap is reached; one attempt per source stays.
TEST_F(TransportServiceTest, AFullBudgetEvictsTheWeakestOldestAttempt) {
  using S = SourceStanding;
  struct Case {
    const char* name;
    std::vector<S> held;  // admitted in this order, from 10.0.1.{index}, each vouched by its own device
    std::chrono::milliseconds age;  // of the held attempts when the newcomer comes
    S newcomer;
    std::string error;              // empty: admitted
    std::optional<size_t> evicted;  // index into `held`
    bool one_device = false;        // every held attempt vouched by the same device
    std::string newcomer_address = "10.0.9.1:1";
  };
  const std::vector<S> strangers(16, S::Stranger), announced(16, S::Announced), proven(16, S::Proven);
  auto with = [](std::vector<S> v, size_t i, S s) {
    v[i] = s;
    return v;
  };
  const auto young = std::chrono::milliseconds(0), grown = kAttemptGrace + std::chrono::milliseconds(1);
  const std::string too_many = "ERR_TRANSPORT_TOO_MANY_ATTEMPTS";
  const std::vector<Case> cases = {
      {"strangers past their grace make room for a stranger", strangers, grown, S::Stranger, "", 0},
      {"strangers within their grace are kept; the newcomer is held beyond", strangers, young, S::Stranger, "", std::nullopt},
      {"a churned attempt goes before older strangers", with(strangers, 7, S::Churned), grown, S::Stranger, "", 7},
      {"churned attempts make room for one another at once", with(with(strangers, 5, S::Churned), 9, S::Churned), young,
       S::Churned, "", 5},
      {"a churned source evicts no stranger, young or old", strangers, grown, S::Churned, too_many, std::nullopt},
      {"a churned source is not held beyond the budget", strangers, young, S::Churned, too_many, std::nullopt},
      {"announced attempts are kept from strangers", announced, grown, S::Stranger, "", std::nullopt},
      {"the oldest announced past its grace makes room for another", announced, grown, S::Announced, "", 0},
      {"an announced attempt takes the stranger's place", with(announced, 7, S::Stranger), young, S::Announced, "", 7},
      {"a proven source goes before announced ones", with(announced, 3, S::Proven), young, S::Proven, "", 0},
      {"proven attempts are kept from announced ones", proven, grown, S::Announced, "", std::nullopt},
      {"one device vouches for two attempts, the rest stand as strangers", announced, grown, S::Stranger, "", 2, true},
      {"one per source, also when full", strangers, grown, S::Proven, "ERR_TRANSPORT_SOURCE_BUSY", std::nullopt, false,
       "10.0.1.4:7"},
      {"the hard cap", std::vector<S>(kMaxHeldIncoming, S::Stranger), young, S::Stranger, too_many, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto table = service_->sessions.lock();
      (*table)->clear();
      service_->unproven_attempts.clear();
      service_->churned_sources.clear();
    }
    std::vector<std::string> ids;
    std::vector<std::shared_ptr<AttemptEviction>> evictions;
    for (size_t i = 0; i < c.held.size(); ++i) {
      auto id = create_transport_session(*service_, TransportDirection::Incoming, fmt::format("10.0.{}.{}:5000", 1 + i / 200, i % 200),
                                         std::nullopt, c.held[i], c.one_device ? "kv-same" : fmt::format("kv-dev{}", i));
      ASSERT_TRUE(id) << id.error();
      ids.push_back(*id);
      evictions.push_back(attempt_eviction(*service_, *id));
      ASSERT_NE(evictions.back(), nullptr);
    }
    clock_.advance(c.age);
    auto r = create_transport_session(*service_, TransportDirection::Incoming, c.newcomer_address, std::nullopt, c.newcomer,
                                      "kv-newcomer");
    EXPECT_EQ(r ? std::string() : r.error(), c.error);
    for (size_t i = 0; i < ids.size(); ++i) {
      const bool gone = c.evicted == i;
      EXPECT_EQ(evictions[i]->evicted(), gone) << "held #" << i;
      EXPECT_EQ(record(ids[i]).state, gone ? State::Failed : State::Connecting) << "held #" << i;
      if (gone) {
        EXPECT_EQ(record(ids[i]).error, std::string(kAttemptEvictedError));
        EXPECT_EQ(record(ids[i]).close_reason, Reason::TransportError);
      }
    }
    // The user's dials are never evicted nor kept out by the budget.
    EXPECT_TRUE(create_transport_session(*service_, TransportDirection::Outgoing, "10.0.8.1:24816", std::nullopt));
  }
}

// However many attempts churn from other addresses (their own earlier attempts ended unproven,
// or they copy a trusted device's id into announcements), a newcomer from an address never seen
// keeps its place until it proves itself and then leaves the budget; an attempt evicted before
// its handshake began learns so at once.
TEST_F(TransportServiceTest, ChurningAttemptsNeverEvictANewcomer) {
  auto from = [](int n) { return fmt::format("10.1.{}.{}", n / 200, n % 200); };
  auto churner = [&](int n) {
    clock_.advance(std::chrono::milliseconds(3));  // about 330 a second
    auto id = create_transport_session(*service_, TransportDirection::Incoming, from(n) + ":4000", std::nullopt);
    if (id) fail_session(*service_, *id, "ERR_TRANSPORT_AUTH_TIMEOUT");  // the source is churned from now on
    return id;
  };
  // Sixty addresses that have each tried once, then hold attempts that churn one another out.
  for (int n = 0; n < 60; ++n) ASSERT_TRUE(churner(n));
  auto hold = [&](int n) {
    clock_.advance(std::chrono::milliseconds(3));
    return create_transport_session(*service_, TransportDirection::Incoming, from(n % 60) + ":4001", std::nullopt);
  };
  std::vector<std::string> held;
  for (int n = 0; n < 16; ++n) {
    auto id = hold(n);
    ASSERT_TRUE(id) << id.error();
    held.push_back(*id);
  }
  EXPECT_EQ(service_->unproven_attempts.at(held[0]).held.standing, SourceStanding::Churned);
  auto peer = create_transport_session(*service_, TransportDirection::Incoming, "10.0.0.20:24816", std::nullopt);
  ASSERT_TRUE(peer) << peer.error();
  EXPECT_EQ(record(held[0]).error, std::string(kAttemptEvictedError)) << "the oldest churned attempt made room";
  size_t admitted = 0;
  for (int n = 16; n < 2000; ++n) {
    if (hold(n)) ++admitted;
  }
  EXPECT_GT(admitted, 1000u) << "churned attempts still evict one another";
  EXPECT_EQ(record(*peer).state, State::Connecting) << "6 s of churn and the newcomer is still held";
  EXPECT_FALSE(attempt_eviction(*service_, *peer)->evicted());
  EXPECT_LE(service_->unproven_attempts.size(), kMaxUnprovenIncoming);

  // Proven, it leaves the budget: nothing evicts it, and its source is free.
  mark_attempt_proven(*service_, *peer);
  EXPECT_EQ(attempt_eviction(*service_, *peer), nullptr);
  EXPECT_FALSE(service_->unproven_attempts.contains(*peer));

  // The newest churned attempt is evicted by the next ones before its handshake task asked.
  std::string last;
  for (int n = 2000; n < 2017; ++n) {
    auto id = hold(n);
    ASSERT_TRUE(id) << id.error();
    if (n == 2000) last = *id;
  }
  auto late = attempt_eviction(*service_, last);
  ASSERT_NE(late, nullptr);
  EXPECT_TRUE(late->evicted());
  EXPECT_TRUE(attempt_eviction(*service_, "no-such-session")->evicted());
}

// Standing comes only from what a host that never proves anything cannot copy: an address a
// trusted device authenticated from (remembered after its records are gone), or an announcement
// under a discovery id at which a dial reached that device. A trusted device's id in any other
// announcement buys nothing.
TEST_F(TransportServiceTest, SourceStandingFromProofsAndReachedAnnouncements) {
  pairing::PublicKeyBytes key{};
  key.fill(7);
  auto trusted = pairing::save_trusted_device(*store_, key, "Bravo", 1);
  ASSERT_TRUE(trusted);
  const std::string bravo = trusted->device_id;
  hooks_.announcements_naming = [bravo](const std::string& ip) -> std::vector<AnnouncedName> {
    if (ip == "10.0.0.30") return {{"disc-bravo", bravo}};
    if (ip == "10.0.0.31") return {{"disc-mallory", bravo}};  // a copied device id
    if (ip == "10.0.0.32") return {{"disc-bravo", "kv-someone"}};
    return {};
  };
  make_service(store_);

  auto authenticate = [&](const std::string& id, TransportDirection direction, const std::string& address,
                          const std::string& device, std::optional<std::string> discovery = std::nullopt) {
    auto& r = put(id, State::Authenticating, kNow, std::nullopt, direction);
    r.remote_address = address;
    r.discovery_id = std::move(discovery);
    change_session(*service_, id, [&](TransportSession& s) {
      s.state = State::Authenticated;
      s.remote_device_id = device;
    });
  };
  EXPECT_EQ(incoming_source_standing(*service_, "10.0.0.30").standing, SourceStanding::Stranger) << "not reached yet";
  authenticate("in", TransportDirection::Incoming, "10.0.0.21:40000", bravo);
  authenticate("out", TransportDirection::Outgoing, "10.0.0.25:24816", bravo, "disc-bravo");
  authenticate("other", TransportDirection::Incoming, "10.0.0.22:40000", "kv-unknown");
  (*service_->sessions.lock())->clear();

  struct Case {
    const char* ip;
    SourceStanding standing;
  };
  for (const auto& c : std::vector<Case>{{"10.0.0.21", SourceStanding::Proven},
                                         {"10.0.0.25", SourceStanding::Proven},
                                         {"10.0.0.22", SourceStanding::Stranger},  // not a trusted device
                                         {"10.0.0.30", SourceStanding::Announced},
                                         {"10.0.0.31", SourceStanding::Stranger},
                                         {"10.0.0.32", SourceStanding::Stranger},
                                         {"10.0.0.33", SourceStanding::Stranger}}) {
    const auto vouch = incoming_source_standing(*service_, c.ip);
    EXPECT_EQ(vouch.standing, c.standing) << c.ip;
    if (c.standing != SourceStanding::Stranger) {
      EXPECT_EQ(vouch.device_id, bravo) << c.ip;
    }
  }
  ASSERT_TRUE(pairing::remove_trusted_device(*store_, bravo));
  EXPECT_EQ(incoming_source_standing(*service_, "10.0.0.21").standing, SourceStanding::Stranger) << "trust removed";
  EXPECT_EQ(incoming_source_standing(*service_, "10.0.0.30").standing, SourceStanding::Stranger) << "trust removed";
}

// Attempts that never prove anything, from hundreds of addresses at hundreds a second, grow the
// log by at most about 10 KiB a second, with a count of what was held back; the lines of an
// attempt that proves itself meanwhile all appear once it has.
TEST_F(TransportServiceTest, UnprovenAttemptLinesStayWithinTenKibASecond) {
  auto attempt = [&](const std::string& address) {
    auto id = create_transport_session(*service_, TransportDirection::Incoming, address, std::nullopt);
    if (!id) return std::optional<std::string>();
    log_attempt_line(*service_, *id, "event=incoming_handshake_start session=" + id->substr(0, 8));
    mark_session_authenticating(*service_, *id);
    return std::optional<std::string>(*id);
  };
  const size_t before = log().size();
  std::optional<std::string> peer;
  std::vector<std::string> open;
  constexpr int kSeconds = 5, kPerSecond = 400;
  for (int n = 0; n < kSeconds * kPerSecond; ++n) {
    clock_.advance(std::chrono::microseconds(1'000'000 / kPerSecond));
    log_source_line(*service_, fmt::format("10.2.{}.{}", n % 200, n / 200 % 200), "event=incoming_accepted remote=10.2.0.1:4000");
    if (auto id = attempt(fmt::format("10.2.{}.{}:4000", n % 200, n / 200 % 200))) open.push_back(*id);
    if (open.size() > 8) {  // half time out, the others are evicted by newcomers
      fail_session(*service_, open.front(), "ERR_TRANSPORT_AUTH_TIMEOUT");
      open.erase(open.begin());
    }
    if (n == kPerSecond * kSeconds / 2) peer = attempt("10.0.0.20:24816");
  }
  ASSERT_TRUE(peer);
  const std::string id8 = peer->substr(0, 8);
  mark_attempt_proven(*service_, *peer);
  const std::string text = log();
  const size_t grown = text.size() - before;
  EXPECT_LE(grown, kSeconds * 10u * 1024) << grown / kSeconds << " bytes a second";
  EXPECT_THAT(text, HasSubstr("event=log_lines_held_back count="));
  for (const std::string& line : {"event=session_created session=" + id8, "event=incoming_handshake_start session=" + id8,
                                  "event=session_state session=" + id8 + " state=Connecting->Authenticating"})
    EXPECT_THAT(text, HasSubstr(line)) << "the proven attempt's lines are all there";
}

// A peer that retries at once: each attempt's failure line is written in full, though the
// source's share of lines is spent; its other lines stay within that share.
TEST_F(TransportServiceTest, EveryQuickAttemptFromOneAddressLogsItsFailure) {
  std::vector<std::string> ids;
  for (int n = 0; n < 4; ++n) {
    auto id = create_transport_session(*service_, TransportDirection::Incoming, "10.0.0.40:4000", std::nullopt);
    ASSERT_TRUE(id);
    log_attempt_line(*service_, *id, "event=incoming_handshake_start session=" + id->substr(0, 8));
    mark_session_authenticating(*service_, *id);
    fail_session(*service_, *id, "ERR_TRANSPORT_AUTH_FAILED");
    ids.push_back(*id);
  }
  const std::string text = log();
  for (const auto& id : ids)
    EXPECT_THAT(text, HasSubstr("event=session_failed session=" + id.substr(0, 8) + " error=ERR_TRANSPORT_AUTH_FAILED")) << id;
  size_t about_source = 0;
  for (size_t at = text.find("event="); at != std::string::npos; at = text.find("event=", at + 1))
    if (text.compare(at, 20, "event=session_failed") != 0 && text.compare(at, 26, "event=log_lines_held_back") != 0) ++about_source;
  EXPECT_LE(about_source, kAttemptLinesPerSource);
}

TEST_F(TransportServiceTest, ThirtyTwoRecordsEvictEndedOnesDownTo31) {
  for (int i = 0; i < 30; ++i) put("e" + std::to_string(i), State::Closed);
  put("x1", State::Authenticated);
  put("x2", State::Connecting);
  ASSERT_TRUE(create_transport_session(*service_, TransportDirection::Incoming, "10.0.0.2:1", std::nullopt));
  EXPECT_EQ(table_size(), 32u) << "31 after eviction, then the new one";

  // With only two ended records among 33, both go and the table stays above 31.
  for (int i = 0; i < 30; ++i) (*service_->sessions.lock())->erase("e" + std::to_string(i));
  (*service_->sessions.lock())->clear();
  for (int i = 0; i < 31; ++i) put("k" + std::to_string(i), State::Authenticated);
  put("d1", State::Failed);
  put("d2", State::Closed);
  auto r = create_transport_session(*service_, TransportDirection::Incoming, "10.0.0.2:1", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ERR_TRANSPORT_TOO_MANY_SESSIONS");
  EXPECT_EQ(table_size(), 31u) << "the eviction stays done";
}

TEST_F(TransportServiceTest, AdmissionFailures) {
  service_->sessions.poison_for_test();
  EXPECT_EQ(create_transport_session(*service_, TransportDirection::Incoming, "10.0.0.2:1", std::nullopt).error(),
            "ERR_TRANSPORT_SESSION_LOCKED");
  service_->sessions.clear_poison();

  TransportServiceOptions options;
  options.random = [](std::span<uint8_t>) { return base::fail("no entropy"); };
  make_service(store_, options);
  EXPECT_EQ(create_transport_session(*service_, TransportDirection::Incoming, "10.0.0.2:1", std::nullopt).error(),
            "无法生成 QUIC 会话 ID：no entropy");
  EXPECT_EQ(new_session_generation(*service_).error(), "无法生成会话代次：no entropy");
  EXPECT_EQ(table_size(), 0u);
}

TEST_F(TransportServiceTest, IdentifiersAndLabels) {
  auto g = new_session_generation(*service_);
  ASSERT_TRUE(g);
  EXPECT_THAT(*g, ::testing::MatchesRegex("[0-9a-f]{16}"));
  const uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(encode_hex_lower_bytes(bytes), "000fa5ff");
  EXPECT_EQ(session_label("0123456789abcdef"), "01234567");
  EXPECT_EQ(session_label("0123"), "0123");
}

// One row: a record in a given state, an operation, the record afterwards.
struct TransitionCase {
  const char* name;
  State from;
  std::optional<Reason> reason_before;
  std::optional<std::string> error_before;
  std::function<void(TransportService&, const std::string&)> op;
  State to;
  std::optional<Reason> reason_after;
  std::optional<std::string> error_after;
};

TEST_F(TransportServiceTest, TransitionTable) {
  using namespace std::chrono_literals;
  const std::vector<TransitionCase> cases = {
      {"authenticating", State::Connecting, std::nullopt, "e0", [](auto& s, auto& id) { mark_session_authenticating(s, id); },
       State::Authenticating, std::nullopt, "e0"},
      {"reconnecting", State::Authenticated, Reason::TransportError, std::nullopt,
       [](auto& s, auto& id) { mark_session_reconnecting(s, id, 3, 1500ms, "timed out"); }, State::Connecting,
       Reason::TransportError, "ERR_TRANSPORT_RECONNECTING: retry=3 delay_ms=1500 error=timed out"},
      {"cancelled", State::Connecting, std::nullopt, "e1", [](auto& s, auto& id) { mark_outgoing_cancelled(s, id); },
       State::Closed, Reason::UserDisconnect, "e1"},
      {"user disconnected", State::Authenticating, std::nullopt, "e2",
       [](auto& s, auto& id) { mark_session_user_disconnected(s, id); }, State::Closed, Reason::UserDisconnect, std::nullopt},
      {"remote disconnected", State::Authenticated, std::nullopt, "e3",
       [](auto& s, auto& id) { mark_session_remote_disconnected(s, id); }, State::Closed, Reason::RemoteUserDisconnect,
       std::nullopt},
      {"failed", State::Authenticated, std::nullopt, std::nullopt, [](auto& s, auto& id) { fail_session(s, id, "ERR_X: y"); },
       State::Failed, Reason::TransportError, "ERR_X: y"},
      {"finished", State::Authenticated, std::nullopt, std::nullopt, [](auto& s, auto& id) { finish_session(s, id); },
       State::Closed, std::nullopt, std::nullopt},
      {"finished after failure", State::Failed, Reason::TransportError, "ERR_X",
       [](auto& s, auto& id) { finish_session(s, id); }, State::Failed, Reason::TransportError, "ERR_X"},
      {"trust revoked", State::Authenticated, std::nullopt, std::nullopt,
       [](auto& s, auto& id) { mark_session_trust_revoked(s, id); }, State::Closed, Reason::TrustRevoked,
       "ERR_TRANSPORT_TRUST_REVOKED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& r = put("0123456789abcdef", c.from);
    r.close_reason = c.reason_before;
    r.error = c.error_before;
    const size_t before = status_events();
    c.op(*service_, "0123456789abcdef");
    auto after = record("0123456789abcdef");
    EXPECT_EQ(after.state, c.to);
    EXPECT_EQ(after.close_reason, c.reason_after);
    EXPECT_EQ(after.error, c.error_after);
    EXPECT_EQ(status_events(), before + 1);
  }
  EXPECT_THAT(log(), HasSubstr("event=session_state session=01234567 state=Authenticated->Failed "
                               "reason=Some(TransportError) error=ERR_X: y"));
  EXPECT_THAT(log(), HasSubstr("event=session_state session=01234567 state=Authenticating->Closed "
                               "reason=Some(UserDisconnect) error=none"));
  EXPECT_THAT(log(), HasSubstr("event=session_failed session=01234567 error=ERR_X: y"));
  EXPECT_EQ(app_.emitter.count(kFileRefreshEvent), 2u);
}

TEST_F(TransportServiceTest, UnchangedOrMissingRecordsLogNothingButPublish) {
  put("aaaaaaaa11", State::Connecting);
  mark_session_authenticating(*service_, "aaaaaaaa11");
  mark_session_authenticating(*service_, "aaaaaaaa11");
  mark_session_authenticating(*service_, "missing");
  service_->sessions.poison_for_test();
  mark_session_authenticating(*service_, "aaaaaaaa11");
  EXPECT_FALSE(is_session_closed(*service_, "aaaaaaaa11"));
  service_->sessions.clear_poison();
  EXPECT_EQ(status_events(), 4u);
  const std::string text = log();
  const std::string line = "event=session_state session=aaaaaaaa state=Connecting->Authenticating";
  EXPECT_EQ(text.find(line), text.rfind(line)) << "logged exactly once";
  EXPECT_NE(text.find(line), std::string::npos);
  EXPECT_THAT(text, Not(HasSubstr("session=missing")));
}

TEST_F(TransportServiceTest, ReconnectingKeepsThePeerFields) {
  auto& r = put("s1", State::Authenticated, kNow, "kv-peer");
  r.generation = "0011223344556677";
  r.remote_name = "Peer";
  r.remote_fingerprint = "AA:BB";
  r.protocol = ProtocolInfo{1, 2, {"input_lease"}};
  r.remote_runtime = RemoteRuntime{"linux", "x86_64", true, false};
  r.metrics = TransportMetrics{};
  mark_session_reconnecting(*service_, "s1", 1, std::chrono::milliseconds(250), "x");
  auto after = record("s1");
  EXPECT_EQ(after.generation, std::nullopt);
  EXPECT_EQ(after.protocol, std::nullopt);
  EXPECT_EQ(after.metrics, std::nullopt);
  EXPECT_EQ(after.remote_device_id, "kv-peer");
  EXPECT_EQ(after.remote_name, "Peer");
  EXPECT_EQ(after.remote_fingerprint, "AA:BB");
  ASSERT_TRUE(after.remote_runtime);
  EXPECT_EQ(after.remote_runtime->platform, "linux");
}

TEST_F(TransportServiceTest, ReleasingHandlesStoresFinalMetricsAndClosesOnlyOnFailure) {
  std::shared_ptr<FakeConnection> failed, finished, dropped;
  put("f1", State::Authenticated);
  put("f2", State::Authenticated);
  put("f3", State::Authenticated);
  auto h1 = fake_handles(&failed);
  record_rtt_sample(*h1.metrics, 800);
  put_live("f1", h1);
  put_live("f2", fake_handles(&finished));
  put_live("f3", fake_handles(&dropped));

  fail_session(*service_, "f1", "ERR_TRANSPORT_HEARTBEAT");
  EXPECT_EQ(failed->closed_with, (FakeConnection::CloseCode{2, "session failed"}));
  ASSERT_TRUE(record("f1").metrics);
  EXPECT_EQ(record("f1").metrics->rtt_micros, 1500u);
  EXPECT_EQ(record("f1").metrics->rtt_sample_count, 1u);
  EXPECT_FALSE(is_live("f1"));

  finish_session(*service_, "f2");
  EXPECT_EQ(finished->closed_with, std::nullopt) << "finish does not close the connection itself";
  EXPECT_TRUE(record("f2").metrics);

  const size_t events = status_events();
  drop_session_handles(*service_, "f3");
  EXPECT_FALSE(is_live("f3"));
  EXPECT_EQ(dropped->closed_with, std::nullopt);
  EXPECT_EQ(record("f3").state, State::Authenticated);
  EXPECT_EQ(status_events(), events) << "dropping handles publishes nothing";

  // A poisoned live table: no handles removed, no metrics stored, no close.
  std::shared_ptr<FakeConnection> kept;
  put("f4", State::Authenticated);
  put_live("f4", fake_handles(&kept));
  service_->live.poison_for_test();
  fail_session(*service_, "f4", "ERR_Y");
  service_->live.clear_poison();
  EXPECT_EQ(kept->closed_with, std::nullopt);
  EXPECT_EQ(record("f4").metrics, std::nullopt);
  EXPECT_EQ(record("f4").state, State::Failed);

  std::shared_ptr<FakeConnection> user;
  put("f5", State::Authenticated);
  auto h5 = fake_handles(&user);
  close_live_session_user_disconnected(*service_, "f5", std::string("ERR_TRANSPORT_CONTROL_TIMEOUT"), h5);
  EXPECT_EQ(record("f5").error, "ERR_TRANSPORT_CONTROL_TIMEOUT");
  EXPECT_EQ(record("f5").close_reason, Reason::UserDisconnect);
  EXPECT_TRUE(record("f5").metrics);
}

TEST_F(TransportServiceTest, ClosedMeansClosedOnly) {
  put("c", State::Closed);
  put("f", State::Failed);
  EXPECT_TRUE(is_session_closed(*service_, "c"));
  EXPECT_FALSE(is_session_closed(*service_, "f"));
  EXPECT_FALSE(is_session_closed(*service_, "none"));
}

TEST_F(TransportServiceTest, PeerTrustRevocationForgetsTheDeviceAndLabelsIt) {
  pairing::PublicKeyBytes key{};
  key[0] = 7;
  auto saved = pairing::save_trusted_device(*store_, key, "Peer", 1);
  ASSERT_TRUE(saved);
  apply_peer_trust_revocation(*service_, saved->device_id);
  EXPECT_THAT(log(), HasSubstr("peer trust revocation applied device=" + saved->device_id.substr(0, 11)));
  EXPECT_TRUE(pairing::list_trusted_devices(*store_).empty());

  apply_peer_trust_revocation(*service_, "kv-1234");
  EXPECT_THAT(log(), HasSubstr("peer trust revocation ignored device=unknown error="));
  apply_peer_trust_revocation(*service_, "kv-1234567\xc3\xa9");  // 11 bytes would split é
  EXPECT_THAT(log(), Not(HasSubstr("device=kv-1234567\xc3")));
  apply_peer_trust_revocation(*service_, "kv-abcdef0123");
  EXPECT_THAT(log(), HasSubstr("peer trust revocation ignored device=kv-abcdef01 error="));
}

TEST_F(TransportServiceTest, WithoutATrustedStoreTheEndpointErrorStays) {
  make_service(nullptr);
  EXPECT_EQ(endpoint_error_snapshot(*service_), "ERR_TRUSTED_STORE_UNAVAILABLE");
  auto status = build_transport_status(*service_);
  EXPECT_FALSE(status.endpoint_ready);
  EXPECT_EQ(status.endpoint_error, "ERR_TRUSTED_STORE_UNAVAILABLE");
  service_->endpoint_error.poison_for_test();
  EXPECT_EQ(endpoint_error_snapshot(*service_), std::nullopt);
}

TEST_F(TransportServiceTest, LastOwnerShutsTheEndpointDown) {
  std::shared_ptr<FakeConnection> live;
  put_live("s", fake_handles(&live));
  auto first = make_owner_handle(service_);
  auto second = make_owner_handle(service_);
  first.reset();
  EXPECT_FALSE(service_->stop.load());
  second.reset();
  EXPECT_TRUE(service_->stop.load());
  EXPECT_EQ(live->closed_with, (FakeConnection::CloseCode{0, "application shutdown"}));
}

}  // namespace
}  // namespace danvelo::transport
