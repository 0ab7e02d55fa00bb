// The pointer receiver and its pacer thread over a scripted connection into a fake injector:
// counting of gaps, reordering and duplicates, the full pacer queue, the endings that close the
// session with code 5, and the thread's shutdown.
#include <gtest/gtest.h>

#include "base/async_pool.h"
#include "base/async_task.h"
#include "control/pointer_fakes.h"
#include "control/pointer_port_fakes.h"
#include "control/pointer_receiver.h"
#include "input/sim_fixture.h"

namespace danvelo::control {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeConnection;
using testing::FakeInjector;
using testing::FakePort;

net::quic::Bytes datagram(uint64_t seq, int32_t dx, int32_t dy, uint64_t epoch) {
  auto a = encode_pointer_datagram({seq, 0, dx, dy, epoch});
  return net::quic::Bytes(a.begin(), a.end());
}

class PointerReceiverTest : public input::testing::SimDesktopTest {
 protected:
  void SetUp() override {
    SimDesktopTest::SetUp();
    port = std::make_shared<FakePort>(clock);
  }
  void TearDown() override {
    if (!finished) {
      conn->close(0, "");
      (void)finish();
    }
    receiver = {};  // its strand belongs to the runtime
    rt.reset();
    SimDesktopTest::TearDown();
  }
  void start() {
    PointerReceiverOptions o;
    o.clock = &clock->clock();
    o.injector = &injector;
    // The windows are closed by the datagrams sent after moving the clock, never by the runtime's
    // timer reaching them first on a slow run.
    o.stats_tick = std::chrono::hours(1);
    o.log_writer = [this](std::string m) {
      std::lock_guard lk(mu);
      lines.push_back(std::move(m));
    };
    receiver = base::spawn(rt->executor(), pointer_receiver(conn, metrics, port, std::move(o)));
    ASSERT_TRUE(eventually([&] { return has_line("event=pointer_pacer_started mode=per_packet queue_capacity=64"); }));
  }
  base::Status finish() {
    finished = true;
    auto outcome = rt->block_on(receiver.join());
    if (!outcome) return base::fail("task: " + outcome.error().text);
    return *outcome;
  }
  bool has_line(const std::string& part) {
    std::lock_guard lk(mu);
    for (auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::string line_with(const std::string& part) {
    std::lock_guard lk(mu);
    for (auto& l : lines)
      if (l.find(part) != std::string::npos) return l;
    return {};
  }
  int64_t injected_dx() {
    return injector.locked([](auto& i) { return i.dx; });
  }

  std::optional<base::Runtime> rt{std::in_place, 2};
  std::shared_ptr<FakeConnection> conn = std::make_shared<FakeConnection>();
  std::shared_ptr<transport::SessionMetrics> metrics = std::make_shared<transport::SessionMetrics>();
  std::shared_ptr<ManualControlClock> clock = std::make_shared<ManualControlClock>();
  std::shared_ptr<FakePort> port;
  FakeInjector injector;
  base::TaskHandle<base::Status> receiver;
  bool finished = false;
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST_F(PointerReceiverTest, CountsGapsReorderingAndDuplicatesAndInjectsInOrder) {
  port->grant(9, true);
  start();
  EXPECT_TRUE(has_line("connection=7 platform=linux event=pointer_receiver_started peer=127.0.0.1:24816"));
  for (auto [seq, dx] : std::vector<std::pair<uint64_t, int32_t>>{{1, 1}, {2, 2}, {5, 5}, {4, 40}, {5, 50}}) conn->deliver(datagram(seq, dx, -dx, 9));
  conn->deliver(datagram(6, 600, 0, 8));  // another epoch: accepted, not injected
  // All six handled, their window checked, before the clock moves.
  ASSERT_TRUE(eventually([&] { return metrics->datagrams_received == 4 && injected_dx() == 8 && conn->reads == 7; }));
  EXPECT_EQ(metrics->datagram_sequence_gaps.load(), 2u);
  EXPECT_EQ(metrics->datagrams_dropped_out_of_order.load(), 2u);
  injector.locked([](auto& i) {
    EXPECT_EQ(i.moves, (std::vector<std::pair<int32_t, int32_t>>{{1, -1}, {2, -2}, {5, -5}}));
    EXPECT_EQ(i.platforms, (std::vector<uint8_t>{0, 0, 0}));
    EXPECT_EQ(i.thread_name, "danvelo-pacer");
    return 0;
  });
  clock->advance(2s);
  conn->deliver(datagram(7, 1, 0, 9));
  ASSERT_TRUE(eventually([&] { return has_line("pointer_receiver_stats"); }));
  auto stats = line_with("pointer_receiver_stats");
  EXPECT_EQ(stats.rfind("connection=7 platform=linux event=pointer_receiver_stats window_ms=2000 last_seq=7 received=5 "
                        "sequence_gaps=2 out_of_order=2 queue_full=0 dropped_dx=0 dropped_dy=0 queue_max=", 0), 0u) << stats;
  EXPECT_NE(stats.find(" arrival_gap_including_idle_max_us=2000000 reports_dropped=0"), std::string::npos) << stats;

  conn->close(0, "");
  auto r = finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ERR_TRANSPORT_DATAGRAM: closed by peer: 0: ");
  EXPECT_EQ(conn->closed_code, 0u);  // the connection was already closed
  EXPECT_TRUE(eventually([&] { return has_line("event=pointer_receiver_stopped result=Err(Transport(\"closed by peer: 0: \"))"); }));
  EXPECT_TRUE(has_line("event=pointer_pacer_stats mode=per_packet"));
  EXPECT_FALSE(port->lease_held());
}

TEST_F(PointerReceiverTest, ABlockedPacerLosesThe65thWaitingPacket) {
  port->grant(1, true);
  injector.block();
  start();
  conn->deliver(datagram(1, 1, 0, 1));
  ASSERT_TRUE(eventually([&] { return injector.locked([](auto& i) { return i.calls; }) == 1; }));
  for (uint64_t seq = 2; seq <= 65; ++seq) conn->deliver(datagram(seq, 1, 0, 1));
  conn->deliver(datagram(66, 7, -3, 1));
  ASSERT_TRUE(eventually([&] { return metrics->datagrams_received == 66 && conn->reads == 67; }));
  clock->advance(2s);
  conn->deliver(datagram(67, 11, 0, 1));
  ASSERT_TRUE(eventually([&] { return has_line("pointer_receiver_stats"); }));
  auto stats = line_with("pointer_receiver_stats");
  EXPECT_NE(stats.find(" received=67 sequence_gaps=0 out_of_order=0 queue_full=2 dropped_dx=18 dropped_dy=-3 queue_max=64 "),
            std::string::npos)
      << stats;
  injector.unblock();
  EXPECT_TRUE(eventually([&] { return injected_dx() == 65; }));
}

TEST_F(PointerReceiverTest, AShortDatagramEndsTheSessionWithCodeFive) {
  port->grant(1, true);
  start();
  auto d = datagram(1, 1, 1, 1);
  d.pop_back();
  conn->deliver(d);
  auto r = finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ERR_TRANSPORT_DATAGRAM_INVALID: 鼠标 Datagram 长度无效");
  EXPECT_EQ(conn->closed_code, kPointerReceiverCloseCode);
  EXPECT_EQ(conn->closed_reason, "pointer receiver failed");
  EXPECT_FALSE(port->lease_held());
  EXPECT_TRUE(eventually([&] { return has_line("result=Err(Protocol(\"鼠标 Datagram 长度无效\"))"); }));
}

TEST_F(PointerReceiverTest, LeaseExpiryEndsTheSessionButAReleasedLeaseDoesNot) {
  // Released normally (epoch back to 0, expiry long past): not expired, the pacer runs on.
  port->grant(2, true);
  ASSERT_TRUE(release_input_lease(port->lease(), 2));
  start();
  clock->advance(10s);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(receiver.finished());
  port->grant(3, true);
  clock->advance(3s);
  auto r = finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ERR_TRANSPORT_POINTER_INJECT: 指针注入线程已停止，远控已终止");
  EXPECT_EQ(conn->closed_code, kPointerReceiverCloseCode);
  port->locked([](auto& p) {
    EXPECT_EQ(p.failures, std::vector<std::string>{"输入租约已过期，已停止远控"});
    EXPECT_TRUE(p.closing);
    return 0;
  });
  EXPECT_FALSE(port->lease_held());
}

// Without a lease the pacer sleeps on its queue until a handoff request, a packet or the end
// wakes it; a port that cannot wake it leaves it looking for requests on its own.
TEST_F(PointerReceiverTest, WithoutALeaseThePacerSleepsUntilWoken) {
  start();
  auto looks = [&] { return port->locked([](auto& p) { return p.handoff_looks; }); };
  ASSERT_TRUE(eventually([&] { return looks() >= 1; }));
  std::this_thread::sleep_for(100ms);  // a polling pacer would look about seven times
  EXPECT_LE(looks(), 2u);
  port->grant(4, false);
  auto reply = port->post(0, 0.5, 4, PointerHandoffMode::Handoff);
  auto answer = rt->block_on(reply.receive());
  ASSERT_TRUE(answer && *answer);
  ASSERT_TRUE(release_input_lease(port->lease(), 4));
  // Asleep again: the end of the connection still ends it (the receiver joins its thread).
  conn->close(0, "");
  (void)finish();
  EXPECT_TRUE(eventually([&] { return has_line("event=pointer_receiver_stopped"); }));
}

TEST_F(PointerReceiverTest, APortThatCannotWakeThePacerLeavesItLooking) {
  port->locked([](auto& p) { return p.wakes_pacer = false; });
  start();
  auto looks = [&] { return port->locked([](auto& p) { return p.handoff_looks; }); };
  ASSERT_TRUE(eventually([&] { return looks() >= 5; }));
  auto reply = port->post(0, 0.5, 0, PointerHandoffMode::Handoff);
  EXPECT_TRUE(rt->block_on(reply.receive()));
}

TEST_F(PointerReceiverTest, TopologyChangeAfterAPlacementEndsTheSession) {
  port->grant(4, false);
  start();
  auto reply = port->post(0, 0.5, 4, PointerHandoffMode::Handoff);
  auto answer = rt->block_on(reply.receive());
  ASSERT_TRUE(answer && *answer);
  clock->advance(300ms);
  std::this_thread::sleep_for(40ms);
  EXPECT_FALSE(receiver.finished());  // same displays
  desk_->with_state([](auto& s) { s.monitors.push_back({{1920, 0, 1280, 1024}, 96, false}); });
  clock->advance(300ms);
  auto r = finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ERR_TRANSPORT_POINTER_INJECT: 指针注入线程已停止，远控已终止");
  EXPECT_EQ(port->locked([](auto& p) { return p.failures; }), std::vector<std::string>{"目标显示器拓扑发生变化，已停止远控"});
}

// Where the desktop reports its display changes, the pacer holding the lease sleeps until a
// packet, a request, a reported change or the lease's expiry; a reported change after a
// placement ends the session.
TEST_F(PointerReceiverTest, HoldingTheLeaseThePacerSleepsUntilADisplayChangeIsReported) {
  desk_->with_state([](auto& s) { return s.reports_changes = true; });
  port->grant(4, false);
  start();
  auto reply = port->post(0, 0.5, 4, PointerHandoffMode::Handoff);
  auto answer = rt->block_on(reply.receive());
  ASSERT_TRUE(answer && *answer);
  auto looks = [&] { return port->locked([](auto& p) { return p.handoff_looks; }); };
  const auto placed = looks();
  std::this_thread::sleep_for(100ms);  // a polling pacer would look about seven times
  EXPECT_LE(looks(), placed + 1);
  EXPECT_FALSE(receiver.finished());
  desk_->with_state([](auto& s) { s.monitors.push_back({{1920, 0, 1280, 1024}, 96, false}); });
  desk_->report_change();
  auto r = finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(port->locked([](auto& p) { return p.failures; }), std::vector<std::string>{"目标显示器拓扑发生变化，已停止远控"});
}

TEST_F(PointerReceiverTest, AMismatchedControllerPlatformFailsTheFirstPacketAndEndsTheSession) {
  port->grant(2, true);
  port->locked([](auto& p) {
    p.peer_platform = 255;
    return 0;
  });
  start();
  conn->deliver(datagram(1, 3, 3, 2));
  auto r = finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ERR_TRANSPORT_POINTER_INJECT: 指针注入线程已停止，远控已终止");
  const std::string text = "native input event creation failed: unknown or mismatched pointer controller platform";
  port->locked([&](auto& p) {
    EXPECT_EQ(p.failures, std::vector<std::string>{text});
    return 0;
  });
  EXPECT_FALSE(port->lease_held());
  EXPECT_TRUE(eventually([&] { return has_line("event=pointer_inject_failed error=" + text + " count=1"); }));
  EXPECT_EQ(injector.locked([](auto& i) { return i.calls; }), 0u);
}

TEST_F(PointerReceiverTest, CancellingTheReceiverStopsThePacerWhichDropsTheLease) {
  port->grant(1, true);
  start();
  receiver.cancel();
  (void)rt->block_on(receiver.join());
  finished = true;
  EXPECT_TRUE(eventually([&] { return !port->lease_held(); }));
}

}  // namespace
}  // namespace danvelo::control
