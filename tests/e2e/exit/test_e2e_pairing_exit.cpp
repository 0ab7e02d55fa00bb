// Two computers, A in dvh1 and B in dvh2, each the program's real network services on its own
// Xvfb: A asks B to pair, both show the code, and both are ended together with SIGTERM while
// the pairing is open, again and again. Each end must be clean (status 0, no sanitizer report,
// the runtime drained): the pairing threads end before the program lets go of what they use.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/netns_host.h"
#include "support/two_host_test.h"

using namespace danvelo;
using namespace danvelo::testing;
using namespace std::chrono_literals;

namespace {

constexpr int kCycles = 12;

class PairingAtExit : public TwoHostTest {
 protected:
  PairingAtExit() : TwoHostTest({.name = "pairing-exit", .display_a = 830, .display_b = 850}) {}
};

// Both stopped in the same moment, with the session on each side at the code, and with A's
// confirmation given (B still asking): in every cycle both exit with status 0.
TEST_F(PairingAtExit, BothHostsStoppedTogetherWithAPairingOpenExitCleanly) {
  auto a_identity = a_->invoke("device_identity");
  auto b_identity = b_->invoke("device_identity");
  ASSERT_TRUE(a_identity && b_identity);
  const std::string a_device = text(*a_identity, "deviceId"), b_device = text(*b_identity, "deviceId");
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    std::optional<Json> b_seen, out, in;
    ASSERT_TRUE(eventually([&] { return (b_seen = neighbour(*a_, b_device)) && neighbour(*b_, a_device); }, 20s, 100ms))
        << "the hosts did not list each other";
    auto started = a_->invoke("start_pairing", Json{{"discoveryId", text(*b_seen, "id")}, {"pairingCode", nullptr}});
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(eventually([&] { return (out = pairing_session(*a_, "outgoing")) && (in = pairing_session(*b_, "incoming")); }, 10s))
        << "no pairing code on both sides";
    if (cycle % 2 == 1) {
      ASSERT_TRUE(a_->invoke("confirm_pairing", Json{{"sessionId", text(*out, "sessionId")}}));
    }

    a_->process().signal(SIGTERM);
    b_->process().signal(SIGTERM);
    for (auto* host : {a_.get(), b_.get()}) {
      EXPECT_EQ(host->end_with(SIGTERM), "exit 0") << host->netns();
      EXPECT_EQ(host->exit_drain_failure(), "") << host->netns();
    }
    if (HasFailure()) return;
    ASSERT_TRUE(a_->restart());
    ASSERT_TRUE(b_->restart());
  }
}

}  // namespace
