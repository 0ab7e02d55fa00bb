// Two computers, A in dvh1 and B in dvh2, each the program's real services on its own Xvfb: with B
// placed on A's right edge, A takes control of B by command and gives it back, validates the
// controlled session, and measures with the recovery probe how fast control comes home when the
// session is closed under it.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "support/two_host_test.h"

using namespace danvelo;
using namespace danvelo::testing;
using namespace std::chrono_literals;

namespace {

class RemoteControlTest : public TwoHostTest {
 protected:
  RemoteControlTest() : TwoHostTest({.name = "remote-control", .display_a = 550, .display_b = 570, .tail_a = 6000}) {}

};

std::string controller_edge(const NetnsHost& h) {
  auto live = sessions_in(h, "authenticated");
  return live.size() == 1 && live[0]["controllerEdge"].is_string() ? live[0]["controllerEdge"].get<std::string>() : std::string();
}

TEST_F(RemoteControlTest, TakeGiveBackValidateAndProbe) {
  NetnsHost& a = *a_;
  NetnsHost& b = *b_;
  auto paired = pair_hosts(a, b);
  ASSERT_TRUE(paired) << paired.error();
  auto connected = connect_paired(a, b, *paired);
  ASSERT_TRUE(connected) << connected.error();
  const std::string session = text(sessions_in(a, "authenticated")[0], "sessionId");

  Json layout{{"revision", 1}, {"placements", Json::array({Json{{"deviceId", paired->b_device}, {"direction", "right"}, {"order", 0}}})}};
  auto configured = a.invoke("configure_sharing_layout", Json{{"layout", layout}});
  ASSERT_TRUE(configured) << configured.error();

  // 1. A takes control without crossing the edge: B sees its controller at its left side.
  auto started = a.invoke("start_remote_control", Json{{"sessionId", session}});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(text(*started, "phase"), "remote");
  EXPECT_EQ((*started)["active"], true);
  EXPECT_EQ(text(*started, "sessionId"), session);
  EXPECT_EQ(text(*started, "edgeDirection"), "right");
  EXPECT_TRUE(eventually([&] { return controller_edge(b) == "left"; }, 3s))
      << "B does not see its controller at its left: " << base::json::dump_compact(b.transport_status());
  auto capture = a.invoke("capture_status");
  ASSERT_TRUE(capture);
  EXPECT_EQ((*capture)["remoteControlActive"], true);

  // 2. And gives it back.
  auto stopped = a.invoke("stop_remote_control");
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(text(*stopped, "phase"), "local");
  EXPECT_EQ((*stopped)["active"], false);
  EXPECT_TRUE(eventually([&] { return controller_edge(b).empty(); }, 3s)) << "B still holds the lease";
  capture = a.invoke("capture_status");
  ASSERT_TRUE(capture);
  EXPECT_EQ((*capture)["remoteControlActive"], false);

  // 3. Validation of the controlled session: two of our own builds are a supported pair.
  ASSERT_TRUE(a.invoke("start_remote_control", Json{{"sessionId", session}}));
  auto validating = a.invoke("start_interop_validation", Json{{"sessionId", session}});
  ASSERT_TRUE(validating) << validating.error();
  EXPECT_EQ(text(*validating, "phase"), "running");
  auto report = a.invoke("interop_validation_report");
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(text(*report, "controlPath"), "windows_to_windows");
  EXPECT_EQ(text(*report, "executableSha256").size(), 64u);

  // 4. The probe closes the session under the control and times the way home. Local capture is
  // released at once; the route is kept until the peer's lease must have expired, since the
  // closed session can no longer confirm its release.
  auto probe = a.invoke("run_recovery_probe", Json{{"sessionId", session}});
  ASSERT_TRUE(probe) << probe.error();
  std::cout << "recovery probe: " << base::json::dump_compact(*probe) << "\n";
  ASSERT_TRUE((*probe)["sessionTransitionMillis"].is_number());
  EXPECT_LE((*probe)["sessionTransitionMillis"].get<uint64_t>(), 1000u);
  const std::string detail = text(*probe, "detail");
  EXPECT_TRUE(detail == "ERR_VALIDATION_RECOVERY_OK" || detail == "ERR_VALIDATION_RECOVERY_SLOW") << detail;
  capture = a.invoke("capture_status");
  ASSERT_TRUE(capture);
  EXPECT_EQ((*capture)["remoteControlActive"], false) << "local input is A's again";
  EXPECT_TRUE(eventually(
      [&] {
        auto st = a.invoke("sharing_status");
        return st && text(*st, "phase") == "local" && (*st)["sessionId"].is_null();
      },
      10s));
  // The run ended with the session it validated, and keeps the probe's result.
  auto validation = a.invoke("interop_validation_status");
  ASSERT_TRUE(validation);
  EXPECT_EQ(text(*validation, "phase"), "interrupted");
  EXPECT_EQ((*validation)["lastRecoveryProbe"], *probe);
}

}  // namespace
