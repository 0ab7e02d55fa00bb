// Two computers, A in dvh1 and B in dvh2, each the program's real network services on its own
// Xvfb: they find each other, pair by code, connect, hand input over under a lease, cross their
// dials, disconnect, survive a frozen peer and a killed controller, and forget each other.
// One test walks the stages in order, since each builds on the last.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <future>
#include <regex>

#include "support/netns_host.h"
#include "support/two_host_test.h"

using namespace danvelo;
using namespace danvelo::testing;
using namespace std::chrono_literals;

namespace {

Json key_event(bool pressed) { return Json::array({"key", Json{{"key", Json::array({"hid", 7, 4})}, {"pressed", pressed}}}); }

base::Result<Json> send_key(const NetnsHost& h, const std::string& session, bool pressed) {
  return h.invoke("send_transport_input", Json{{"sessionId", session}, {"event", key_event(pressed)}});
}

base::Result<Json> send_motion(const NetnsHost& h, const std::string& session, int dx, int dy) {
  return h.invoke("send_transport_pointer", Json{{"sessionId", session}, {"dx", dx}, {"dy", dy}, {"timestampMicros", 1}});
}

// The retries "retry=N delay_ms=D" that a host's log shows, in order.
std::vector<std::pair<int, int>> retries_logged(const NetnsHost& h) {
  std::vector<std::pair<int, int>> out;
  static const std::regex kRetry("ERR_TRANSPORT_RECONNECTING: retry=([0-9]+) delay_ms=([0-9]+)");
  std::string log = h.app_log();
  for (std::sregex_iterator it(log.begin(), log.end(), kRetry), end; it != end; ++it)
    out.emplace_back(std::stoi((*it)[1]), std::stoi((*it)[2]));
  return out;
}

class TwoComputers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto hosts = netns_words("DANVELO_NETNS_HOSTS");
    ASSERT_GE(hosts.size(), 2u) << "run me inside scripts/netns --hosts 2";
    root_ = unique_run_folder("danvelo-e2e-transport-");
    std::filesystem::remove_all(root_);
    std::string why;
    a_ = NetnsHost::start({.netns = hosts[0], .data_dir = root_ / "a", .display_first = 470}, &why);
    ASSERT_TRUE(a_) << why;
    b_ = NetnsHost::start({.netns = hosts[1], .data_dir = root_ / "b", .display_first = 490}, &why);
    ASSERT_TRUE(b_) << why;
  }
  void TearDown() override {
    end_both_hosts(a_, b_);
    if (!HasFailure()) std::filesystem::remove_all(root_);
  }

  std::filesystem::path root_;
  std::unique_ptr<NetnsHost> a_, b_;
};

TEST_F(TwoComputers, PairConnectHandOverInputAndForget) {
  NetnsHost& a = *a_;
  NetnsHost& b = *b_;
  auto a_identity = a.invoke("device_identity");
  auto b_identity = b.invoke("device_identity");
  ASSERT_TRUE(a_identity && b_identity);
  const std::string a_device = text(*a_identity, "deviceId"), b_device = text(*b_identity, "deviceId");
  ASSERT_FALSE(a_device.empty() || b_device.empty() || a_device == b_device);
  {
    Json status = a.transport_status();
    EXPECT_EQ(status.value("endpointReady", false), true) << base::json::dump_compact(status);
    EXPECT_EQ(status.value("udpPort", 0), 24816);
  }

  // 1. Both list each other; A pairs with B by code and both confirm.
  std::optional<Json> b_seen, a_seen;
  ASSERT_TRUE(eventually([&] { return (b_seen = neighbour(a, b_device)) && (a_seen = neighbour(b, a_device)); }, 20s, 100ms))
      << "the hosts did not list each other";
  const std::string b_discovery = text(*b_seen, "id"), a_discovery = text(*a_seen, "id");
  auto started = a.invoke("start_pairing", Json{{"discoveryId", b_discovery}, {"pairingCode", nullptr}});
  ASSERT_TRUE(started) << started.error();
  std::optional<Json> out_session, in_session;
  ASSERT_TRUE(eventually([&] { return (out_session = pairing_session(a, "outgoing")) && (in_session = pairing_session(b, "incoming")); }, 10s));
  EXPECT_EQ(text(*out_session, "verificationCode"), text(*in_session, "verificationCode"));
  EXPECT_EQ(text(*out_session, "verificationCode").size(), 6u);
  ASSERT_TRUE(a.invoke("confirm_pairing", Json{{"sessionId", text(*out_session, "sessionId")}}));
  ASSERT_TRUE(b.invoke("confirm_pairing", Json{{"sessionId", text(*in_session, "sessionId")}}));
  ASSERT_TRUE(eventually([&] { return trusts(a, b_device) && trusts(b, a_device); }, 10s)) << "the trusted stores do not hold each other";

  // 2. A connects: one authenticated session on each side, protocol 1.6, the peer's runtime.
  auto connected = a.invoke("connect_transport", Json{{"discoveryId", b_discovery}});
  ASSERT_TRUE(connected) << connected.error();
  ASSERT_TRUE(eventually([&] { return sessions_in(a, "authenticated").size() == 1 && sessions_in(b, "authenticated").size() == 1; }, 10s));
  Json sa = sessions_in(a, "authenticated")[0], sb = sessions_in(b, "authenticated")[0];
  EXPECT_EQ(text(sa, "direction"), "outgoing");
  EXPECT_EQ(text(sb, "direction"), "incoming");
  EXPECT_EQ(text(sa, "remoteDeviceId"), b_device);
  EXPECT_EQ(text(sb, "remoteDeviceId"), a_device);
  for (const Json* s : {&sa, &sb}) {
    ASSERT_TRUE((*s)["protocol"].is_object()) << base::json::dump_compact(*s);
    EXPECT_EQ((*s)["protocol"]["major"], 1);
    EXPECT_EQ((*s)["protocol"]["minor"], 6);
    EXPECT_FALSE((*s)["protocol"]["capabilities"].empty());
    ASSERT_TRUE((*s)["remoteRuntime"].is_object());
    // The summary a peer sends about itself is fixed.
    EXPECT_EQ((*s)["remoteRuntime"]["platform"], "windows");
  }
  EXPECT_EQ(sa["protocol"]["capabilities"], sb["protocol"]["capabilities"]);
  EXPECT_EQ(sa["remoteRuntime"]["injectionReady"], true) << "B injects into its X server";
  const std::string session = text(sa, "sessionId");

  // 3. Input under a lease arrives on B's X server; without one it is refused.
  auto recorder = XiRecorder::start(b);
  ASSERT_TRUE(recorder) << "danvelo-xi-record did not start on B's display";
  auto refused_key = send_key(a, session, true);
  ASSERT_FALSE(refused_key);
  EXPECT_EQ(refused_key.error(), "ERR_TRANSPORT_CONTROL_FRAME: ERR_TRANSPORT_NO_LEASE");
  auto refused_motion = send_motion(a, session, 5, 5);
  ASSERT_FALSE(refused_motion);
  EXPECT_EQ(refused_motion.error(), "ERR_TRANSPORT_DATAGRAM_INVALID: ERR_TRANSPORT_POINTER_LEASE_EXPIRED");
  EXPECT_FALSE(recorder->wait_for_line("key_", 300ms)) << "refused input reached B";

  auto lease = a.pointer_handoff(session, 1);
  ASSERT_TRUE(lease) << lease.error();
  auto pressed = send_key(a, session, true);
  ASSERT_TRUE(pressed) << pressed.error();
  auto released = send_key(a, session, false);
  ASSERT_TRUE(released) << released.error();
  EXPECT_TRUE(recorder->wait_for_line("key_press ", 3s));
  EXPECT_TRUE(recorder->wait_for_line("key_release ", 3s));
  ASSERT_TRUE(send_motion(a, session, 12, 7));
  EXPECT_TRUE(recorder->wait_for_line("motion ", 3s)) << "no motion reached B";
  {
    // The handoff test route takes the bridge's token like every other route.
    auto no_token = a.post("/test/pointer-handoff", Json{{"sessionId", session}, {"epoch", 2}}, false);
    ASSERT_FALSE(no_token);
    EXPECT_EQ(no_token.error(), "unauthorized");
  }

  // 5. A disconnects: both records end, and neither side dials again.
  auto disconnected = a.invoke("disconnect_transport", Json{{"sessionId", session}});
  ASSERT_TRUE(disconnected) << disconnected.error();
  const std::string b_session = text(sb, "sessionId");
  ASSERT_TRUE(eventually([&] { return active_count(a) == 0 && active_count(b) == 0; }, 5s));
  EXPECT_EQ(text(find_session(a, session).value_or(Json::object()), "closeReason"), "user_disconnect");
  EXPECT_EQ(text(find_session(b, b_session).value_or(Json::object()), "closeReason"), "remote_user_disconnect");
  std::this_thread::sleep_for(1500ms);  // past the first step of the retry ladder
  EXPECT_EQ(active_count(a), 0u);
  EXPECT_EQ(active_count(b), 0u);

  // 4. Both dial at the same moment: one session survives, the same one on both sides.
  {
    auto from_a = std::async(std::launch::async, [&] { return a.invoke("connect_transport", Json{{"discoveryId", b_discovery}}); });
    auto from_b = std::async(std::launch::async, [&] { return b.invoke("connect_transport", Json{{"discoveryId", a_discovery}}); });
    EXPECT_TRUE(from_a.get());
    EXPECT_TRUE(from_b.get());
    auto settled = [&] {
      return sessions_in(a, "authenticated").size() == 1 && sessions_in(b, "authenticated").size() == 1 && active_count(a) == 1 &&
             active_count(b) == 1;
    };
    ASSERT_TRUE(eventually(settled, 15s)) << base::json::dump_compact(a.transport_status()) << "\n"
                                           << base::json::dump_compact(b.transport_status());
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(settled()) << "the crossing did not stay settled";
    Json kept_a = sessions_in(a, "authenticated")[0], kept_b = sessions_in(b, "authenticated")[0];
    EXPECT_NE(text(kept_a, "direction"), text(kept_b, "direction")) << "the two sides kept different connections";
    EXPECT_EQ(text(kept_a, "remoteDeviceId"), b_device);
    auto gone = a.invoke("disconnect_transport", Json{{"sessionId", text(kept_a, "sessionId")}});
    ASSERT_TRUE(gone) << gone.error();
    ASSERT_TRUE(eventually([&] { return active_count(a) == 0 && active_count(b) == 0; }, 5s));
  }

  // 6. B frozen: A ends the session within 15 s and redials by the ladder; once B runs again its
  // own record ends too and the two settle into one session.
  ASSERT_TRUE(a.invoke("connect_transport", Json{{"discoveryId", b_discovery}}));
  ASSERT_TRUE(eventually([&] { return sessions_in(a, "authenticated").size() == 1 && sessions_in(b, "authenticated").size() == 1; }, 10s));
  const std::string frozen_b = text(sessions_in(b, "authenticated")[0], "sessionId");
  const size_t retries_before = retries_logged(a).size();
  b.process().signal(SIGSTOP);
  auto frozen_at = std::chrono::steady_clock::now();
  bool ended = eventually([&] { return sessions_in(a, "authenticated").empty(); }, 16s, 100ms);
  auto ended_after = std::chrono::steady_clock::now() - frozen_at;
  EXPECT_TRUE(ended) << "A kept the session to a frozen peer";
  EXPECT_LE(ended_after, 15500ms);
  // Two steps of the ladder while B stays frozen (each attempt stalls to its stage limit).
  bool laddered = eventually([&] { return retries_logged(a).size() >= retries_before + 2; }, 15s, 100ms);
  b.process().signal(SIGCONT);
  ASSERT_TRUE(laddered) << "A did not redial twice";
  {
    auto retries = retries_logged(a);
    std::vector<std::pair<int, int>> seen(retries.begin() + static_cast<std::ptrdiff_t>(retries_before), retries.end());
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(1, 500));
    EXPECT_EQ(seen[1], std::make_pair(2, 1500));
  }
  ASSERT_TRUE(eventually([&] { return text(find_session(b, frozen_b).value_or(Json::object()), "state") != "authenticated"; }, 10s))
      << "B kept the session it had before it froze";
  ASSERT_TRUE(eventually([&] { return sessions_in(a, "authenticated").size() == 1 && sessions_in(b, "authenticated").size() == 1 &&
                                      active_count(a) == 1 && active_count(b) == 1; },
                         15s))
      << base::json::dump_compact(a.transport_status()) << "\n" << base::json::dump_compact(b.transport_status());

  // 7. A key held on B under A's lease when A dies: B lets it go when the 3 s lease runs out
  // at the latest (the wait leaves room for a busy machine, short of the 10 s idle timeout).
  const std::string held = text(sessions_in(a, "authenticated")[0], "sessionId");
  ASSERT_TRUE(a.pointer_handoff(held, 2)) << "no lease on the new session";
  recorder->clear();
  ASSERT_TRUE(send_key(a, held, true));
  ASSERT_TRUE(recorder->wait_for_line("key_press ", 3s));
  a.kill_hard();
  EXPECT_TRUE(recorder->wait_for_line("key_release ", 8s)) << "the key stayed down on B";

  // 8. A forgets B: B learns of it and forgets A, and neither can connect until they pair again.
  ASSERT_TRUE(a.restart());
  ASSERT_TRUE(eventually([&] { return (b_seen = neighbour(a, b_device)) && (a_seen = neighbour(b, a_device)); }, 20s, 100ms))
      << "A lists: " << base::json::dump_compact(a.invoke("scan_lan").value_or(Json())) << "\n"
      << "B lists: " << base::json::dump_compact(b.invoke("scan_lan").value_or(Json()));
  ASSERT_TRUE(a.invoke("connect_transport", Json{{"discoveryId", text(*b_seen, "id")}}));
  ASSERT_TRUE(eventually([&] { return sessions_in(a, "authenticated").size() == 1 && sessions_in(b, "authenticated").size() == 1; }, 10s));
  const std::string revoked = text(sessions_in(a, "authenticated")[0], "sessionId");
  auto deleted = a.invoke("delete_trusted_device", Json{{"deviceId", b_device}});
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_FALSE(trusts(a, b_device));
  EXPECT_TRUE(eventually([&] { return !trusts(b, a_device); }, 5s)) << "B still trusts A";
  EXPECT_EQ(text(find_session(a, revoked).value_or(Json::object()), "closeReason"), "trust_revoked");
  ASSERT_TRUE(eventually([&] { return active_count(a) == 0 && active_count(b) == 0; }, 5s));
  (void)a.invoke("connect_transport", Json{{"discoveryId", text(*b_seen, "id")}});
  (void)b.invoke("connect_transport", Json{{"discoveryId", text(*a_seen, "id")}});
  EXPECT_TRUE(eventually([&] { return active_count(a) == 0 && active_count(b) == 0; }, 10s))
      << base::json::dump_compact(a.transport_status()) << "\n" << base::json::dump_compact(b.transport_status());
  EXPECT_TRUE(sessions_in(a, "authenticated").empty());
  EXPECT_TRUE(sessions_in(b, "authenticated").empty());
}

}  // namespace
