// Every end of a danvelo-testhost in network mode while it has a live peer session: the command
// exit_app, SIGTERM and SIGINT, several times each, on the dialling and on the answering host.
// Each end must be exit status 0 with no sanitizer report, and the peer must be told.
// Runs inside scripts/netns --hosts 2 (see CMakeLists.txt).
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <memory>
#include <string>

#include "support/netns_host.h"
#include "support/two_host_test.h"

namespace danvelo::testing {
namespace {

// Every state file the host keeps reads as whole JSON (none left half written or as a temporary).
std::string state_files_problem(const NetnsHost& host) {
  const auto dir = host.data_dir() / "com.quellworks.danvelo";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const auto name = entry.path().filename().string();
    if (name.find(".tmp") != std::string::npos) return "temporary file left: " + name;
    if (entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!base::json::parse_strict(text)) return "not whole JSON: " + name;
  }
  if (ec) return "no data folder: " + ec.message();
  return std::filesystem::exists(dir / "identity.json") ? "" : "no identity.json";
}

class HostExit : public ::testing::Test {
 protected:
  explicit HostExit(bool xvfb = false) : xvfb_(xvfb) {}
  void SetUp() override {
    auto hosts = netns_words("DANVELO_NETNS_HOSTS");
    if (hosts.size() < 2) GTEST_SKIP() << "runs inside scripts/netns --hosts 2 (through ctest)";
    root_ = unique_run_folder("danvelo-exit-");
    std::string why;
    a_ = NetnsHost::start({.netns = hosts[0], .data_dir = root_ / "a", .xvfb = xvfb_, .display_first = 610}, &why);
    ASSERT_TRUE(a_) << why;
    b_ = NetnsHost::start({.netns = hosts[1], .data_dir = root_ / "b", .xvfb = xvfb_, .display_first = 630}, &why);
    ASSERT_TRUE(b_) << why;
  }
  void TearDown() override {
    end_both_hosts(a_, b_);
    if (!HasFailure()) std::filesystem::remove_all(root_);
  }

  bool xvfb_;
  std::filesystem::path root_;
  std::unique_ptr<NetnsHost> a_, b_;
};

class HostExitOnDisplays : public HostExit {
 protected:
  HostExitOnDisplays() : HostExit(true) {}
};

TEST_F(HostExit, EveryEndWithLiveSessionsIsClean) {
  auto paired = pair_hosts(*a_, *b_);
  ASSERT_TRUE(paired) << paired.error();
  enum class How { ExitApp, Term, Int };
  const char* names[] = {"exit_app", "SIGTERM", "SIGINT"};
  for (int round = 0; round < 6; ++round) {
    const How how = static_cast<How>(round % 3);
    // Ended in turn: the dialling host, then the answering one.
    const bool end_dialler = (round / 3) == 0;
    SCOPED_TRACE(std::string(names[round % 3]) + (end_dialler ? " on the dialler" : " on the answerer"));
    // A dials B until both hold one live session (after a restart the other may still list the
    // restarted host's last announcement, or be redialling it already).
    ASSERT_TRUE(eventually(
        [&] {
          if (sessions_in(*a_, "authenticated").size() == 1 && sessions_in(*b_, "authenticated").size() == 1) return true;
          if (!neighbour(*a_, paired->b_device)) return false;
          (void)a_->invoke("connect_transport", Json{{"discoveryId", paired->b_discovery}});
          return eventually([&] { return !sessions_in(*a_, "authenticated").empty() && !sessions_in(*b_, "authenticated").empty(); }, 2s);
        },
        30s, 200ms));
    NetnsHost& ended = end_dialler ? *a_ : *b_;
    NetnsHost& peer = end_dialler ? *b_ : *a_;
    auto told = [&] {
      std::string log = peer.app_log();
      size_t n = 0;
      for (size_t at = log.find("application shutdown"); at != std::string::npos; at = log.find("application shutdown", at + 1)) ++n;
      return n;
    };
    const size_t told_before = told();
    std::string result;
    if (how == How::ExitApp) {
      (void)ended.invoke("exit_app");  // the answer may not arrive before the end
      result = ended.process().wait_exit(20s) ? ended.exit_report() : ended.end_with(SIGKILL);
    } else {
      result = ended.end_with(how == How::Term ? SIGTERM : SIGINT);
    }
    ASSERT_EQ(result, "exit 0");
    EXPECT_EQ(state_files_problem(ended), "");
    // The peer was told: its session ends at once, not by its idle or heartbeat timeout.
    EXPECT_TRUE(eventually([&] { return sessions_in(peer, "authenticated").empty(); }, 3s));
    EXPECT_TRUE(eventually([&] { return told() > told_before; }, 3s)) << peer.log_tail();
    ASSERT_TRUE(ended.restart());
  }
}

// A key that the controlling peer holds pressed on this computer is let go when this computer's
// program ends, before it is gone: the key does not stay down on the local display.
TEST_F(HostExitOnDisplays, AKeyHeldByThePeerIsReleasedWhenTheControlledHostEnds) {
  auto paired = pair_hosts(*a_, *b_);
  ASSERT_TRUE(paired) << paired.error();
  ASSERT_TRUE(connect_paired(*a_, *b_, *paired));
  const std::string session = text(sessions_in(*a_, "authenticated")[0], "sessionId");
  auto lease = a_->pointer_handoff(session, 1);
  ASSERT_TRUE(lease) << lease.error();
  auto recorder = XiRecorder::start(*b_);
  ASSERT_TRUE(recorder) << "danvelo-xi-record did not start on B's display";
  const Json press = Json::array({"key", Json{{"key", Json::array({"hid", 7, 4})}, {"pressed", true}}});
  auto sent = a_->invoke("send_transport_input", Json{{"sessionId", session}, {"event", press}});
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(recorder->wait_for_line("key_press ", 3s));
  b_->process().signal(SIGTERM);
  EXPECT_TRUE(recorder->wait_for_line("key_release ", 3s)) << "the key stayed down on B";
  EXPECT_EQ(b_->end_with(SIGTERM), "exit 0");
}

// A controlled host killed while the peer holds a key: the key stays down on the X server (it
// belongs to the XTest device, not to the dead program) until the program's next start lets it go.
TEST_F(HostExitOnDisplays, AKeyLeftDownByAKilledHostIsReleasedAtItsNextStart) {
  auto paired = pair_hosts(*a_, *b_);
  ASSERT_TRUE(paired) << paired.error();
  ASSERT_TRUE(connect_paired(*a_, *b_, *paired));
  const std::string session = text(sessions_in(*a_, "authenticated")[0], "sessionId");
  ASSERT_TRUE(a_->pointer_handoff(session, 1));
  auto recorder = XiRecorder::start(*b_);
  ASSERT_TRUE(recorder) << "danvelo-xi-record did not start on B's display";
  const Json press = Json::array({"key", Json{{"key", Json::array({"hid", 7, 4})}, {"pressed", true}}});
  auto sent = a_->invoke("send_transport_input", Json{{"sessionId", session}, {"event", press}});
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(recorder->wait_for_line("key_press ", 3s));
  b_->kill_hard();
  ASSERT_TRUE(b_->restart());
  EXPECT_TRUE(recorder->wait_for_line("key_release ", 10s)) << "the key stayed down on B";
  EXPECT_NE(b_->app_log().find("event=held_input_released at=start released=a"), std::string::npos) << b_->log_tail();
}

}  // namespace
}  // namespace danvelo::testing
