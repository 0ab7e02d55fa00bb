// Lease-gated injection of pointer packets, the handoff placement and the return-edge notice,
// driven directly on a pacer context with a scripted sim cursor and a manual clock.
#include <gtest/gtest.h>

#include <cmath>

#include "base/async_pool.h"
#include "control/pointer_fakes.h"
#include "control/pointer_placement.h"
#include "control/pointer_port_fakes.h"
#include "input/sim_fixture.h"

namespace danvelo::control {
namespace {

using namespace std::chrono_literals;
using Mode = PointerHandoffMode;
using testing::eventually;
using testing::FakeInjector;
using testing::FakePort;

class PointerPlacementTest : public input::testing::SimDesktopTest {
 protected:
  void SetUp() override {
    SimDesktopTest::SetUp();
    port = std::make_shared<FakePort>(clock);
    ctx.port = port;
    ctx.injector = &injector;
    ctx.clock = &clock->clock();
    ctx.executor = rt->executor();
    ctx.reporter = PointerStatsReporter::start(rt->executor(), 3, [this](std::string m) {
      std::lock_guard lk(mu);
      lines.push_back(std::move(m));
    });
    ctx.acks = acks;
  }
  void TearDown() override {
    ctx = PacerContext{};
    rt.reset();
    SimDesktopTest::TearDown();
  }
  TextResult serve(uint8_t edge, double position, uint64_t epoch, Mode mode) {
    auto rx = port->post(edge, position, epoch, mode);
    take_and_serve_handoff_request(ctx);
    auto got = rx.try_receive();
    if (!got) return std::unexpected(std::string("no answer"));
    return *got;
  }
  bool packet(uint64_t seq, int32_t dx, int32_t dy, uint64_t epoch) {
    return inject_pointer_packet(ctx, PointerPacket{clock->now(), epoch, seq, dx, dy});
  }
  std::vector<FakePort::ReturnEdge> return_edges() {
    return port->locked([](auto& p) { return p.return_edges; });
  }

  std::optional<base::Runtime> rt{std::in_place, 2};
  std::shared_ptr<ManualControlClock> clock = std::make_shared<ManualControlClock>();
  std::shared_ptr<FakePort> port;
  FakeInjector injector;
  std::shared_ptr<base::Channel<uint64_t>> acks = std::make_shared<base::Channel<uint64_t>>(64);
  PacerContext ctx;
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST_F(PointerPlacementTest, PlacementNeedsTheLeaseEpochAndEdge255PlacesNothing) {
  EXPECT_EQ(serve(0, 0.5, 4, Mode::Handoff), std::unexpected(std::string("指针交接租约已失效")));
  port->grant(4, false);  // placement runs before activation
  EXPECT_EQ(serve(0, 0.5, 5, Mode::Handoff), std::unexpected(std::string("指针交接租约已失效")));
  EXPECT_TRUE(serve(255, 0.5, 4, Mode::Handoff));
  EXPECT_FALSE(ctx.geometry);
  ASSERT_TRUE(serve(0, 0.5, 4, Mode::Handoff));
  ASSERT_TRUE(ctx.geometry);
  EXPECT_EQ(ctx.geometry->epoch, 4u);
  EXPECT_EQ(ctx.geometry->entry_edge, 0);
  auto cursor = desk_->with_state([](auto& s) { return s.cursor; });
  EXPECT_LT(cursor.x, 64);  // just inside the left edge
  // A failed warp answers with the injection error's text and caches nothing.
  desk_->with_state([](auto& s) { s.fail_enumerate = true; });
  EXPECT_EQ(serve(1, 0.5, 4, Mode::Handoff), std::unexpected(std::string("native input event creation failed: pointer display geometry")));
  EXPECT_FALSE(ctx.geometry);
}

TEST_F(PointerPlacementTest, PacketsOutsideTheLeaseAreDroppedSilently) {
  port->grant(7, false);
  EXPECT_FALSE(packet(1, 5, 5, 7));  // not yet activated
  port->grant(7, true);
  EXPECT_FALSE(packet(2, 5, 5, 8));  // another epoch
  EXPECT_EQ(injector.calls, 0u);
  EXPECT_EQ(ctx.window.inject_calls, 2u);
  EXPECT_FALSE(packet(3, 5, -6, 7));
  EXPECT_EQ(ctx.window.injected_dx, 5);
  EXPECT_EQ(ctx.window.injected_dy, -6);
  clock->advance(3s);  // expired
  EXPECT_FALSE(packet(4, 5, 5, 7));
  EXPECT_EQ(injector.calls, 1u);
  EXPECT_TRUE(port->locked([](auto& p) { return p.failures.empty(); }));
}

TEST_F(PointerPlacementTest, ReturnEdgeOnlyAfterTheGuardAndOncePerPlacement) {
  port->grant(9, false);
  ASSERT_TRUE(serve(0, 0.5, 9, Mode::Handoff));
  port->grant(9, true);
  desk_->with_state([](auto& s) { s.cursor = {3, 540}; });
  clock->advance(349ms);
  EXPECT_FALSE(packet(1, -4, 0, 9));  // pressing the entry edge within the guard
  EXPECT_TRUE(return_edges().empty());
  clock->advance(1ms);
  EXPECT_FALSE(packet(2, -4, 0, 9));
  ASSERT_TRUE(eventually([&] { return return_edges().size() == 1; }));
  auto t = (540.0 - 12) / 1056;
  EXPECT_EQ(return_edges()[0], (FakePort::ReturnEdge{9, 0, return_edge_millionths(t)}));
  EXPECT_FALSE(port->lease().snapshot().handoff_complete);  // held input released, nothing more of epoch 9
  EXPECT_TRUE(port->lease_held());
  EXPECT_FALSE(ctx.geometry);
  ASSERT_TRUE(activate_input_lease(port->lease(), 9));
  EXPECT_FALSE(packet(3, -4, 0, 9));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(return_edges().size(), 1u);
}

TEST_F(PointerPlacementTest, CancelAndOtherEpochsSendNoReturnEdge) {
  port->grant(2, true);
  ASSERT_TRUE(serve(1, 0.25, 2, Mode::Handoff));
  EXPECT_TRUE(serve(255, 0, 99, Mode::Cancel));  // a cancel does not consult the lease
  EXPECT_FALSE(ctx.geometry);
  ASSERT_TRUE(serve(1, 0.25, 2, Mode::Handoff));
  clock->advance(1s);
  desk_->with_state([](auto& s) { s.cursor = {1917, 300}; });
  port->grant(3, true);
  ctx.geometry->epoch = 2;
  EXPECT_FALSE(packet(1, 4, 0, 3));  // the packet's epoch is not the placement's
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(return_edges().empty());
  EXPECT_TRUE(ctx.geometry);
}

TEST_F(PointerPlacementTest, AcknowledgementsOnlyForInjectedMultiplesOf64) {
  port->grant(1, true);
  EXPECT_FALSE(packet(63, 1, 0, 1));
  EXPECT_FALSE(packet(64, 1, 0, 1));
  EXPECT_FALSE(packet(128, 1, 0, 2));  // not injected
  EXPECT_EQ(acks->try_receive(), 64u);
  EXPECT_FALSE(acks->try_receive());
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(acks->try_send(0));
  EXPECT_FALSE(packet(192, 1, 0, 1));
  EXPECT_EQ(ctx.window.ack_dropped, 1u);
}

TEST_F(PointerPlacementTest, InjectionFailureStopsAndReleases) {
  port->grant(5, true);
  injector.fail = true;
  EXPECT_TRUE(packet(1, 1, 1, 5));
  EXPECT_EQ(ctx.window.inject_failed, 1u);
  EXPECT_EQ(port->locked([](auto& p) { return p.failures; }), std::vector<std::string>{"operating system accepted 0 of 1 input events"});
  EXPECT_FALSE(port->lease().snapshot().handoff_complete);
}

TEST_F(PointerPlacementTest, AFailedReleaseAtTheReturnEdgeStops) {
  port->grant(6, true);
  ASSERT_TRUE(serve(0, 0.5, 6, Mode::Handoff));
  // A button held by the controller whose release the system refuses.
  ASSERT_TRUE(*inject_leased_input(port->lease(), 6, input::InputEvent{1, 0, input::PointerButton{input::MouseButton::Left, true}}, injector));
  injector.fail_others = true;
  clock->advance(400ms);
  desk_->with_state([](auto& s) { s.cursor = {3, 540}; });
  EXPECT_TRUE(packet(1, -4, 0, 6));
  const std::string text = "ERR_TRANSPORT_INJECTION: operating system accepted 0 of 1 input events";
  EXPECT_EQ(port->locked([](auto& p) { return p.failures; }), std::vector<std::string>{text});
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return !lines.empty() && lines.back() == "connection=3 platform=linux event=boundary_release_failed error=" + text;
  }));
  EXPECT_TRUE(return_edges().empty());
}

TEST(ReturnEdgeMillionths, Rounding) {
  EXPECT_EQ(return_edge_millionths(0.5), 500'000u);
  EXPECT_EQ(return_edge_millionths(1.0), 1'000'000u);
  EXPECT_EQ(return_edge_millionths(0.0), 0u);
  EXPECT_EQ(return_edge_millionths(0.0000005), 1u);  // half away from zero
  EXPECT_EQ(return_edge_millionths(0.00000049), 0u);
  EXPECT_EQ(return_edge_millionths(5000.0), 4'294'967'295u);
}

TEST_F(PointerPlacementTest, NoticeAndAcknowledgementFailures) {
  for (double t : {std::nan(""), -0.1, 1.5}) rt->block_on(notify_pointer_boundary(port, ctx.reporter, 1, t, 0));
  port->locked([](auto& p) {
    EXPECT_EQ(p.failures.size(), 3u);
    EXPECT_EQ(p.failures.at(0), "ERR_TRANSPORT_CONTROL_FRAME: ERR_TRANSPORT_INVALID_RETURN_EDGE");
    EXPECT_TRUE(p.return_edges.empty());
    p.queue_error = "ERR_TRANSPORT_CONTROL_FRAME: ERR_TRANSPORT_QUEUE_FULL";
    return 0;
  });
  rt->block_on(notify_pointer_boundary(port, ctx.reporter, 1, 0.5, 3));
  EXPECT_EQ(port->locked([](auto& p) { return p.failures.back(); }), "ERR_TRANSPORT_CONTROL_FRAME: ERR_TRANSPORT_QUEUE_FULL");
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return !lines.empty() && lines.back() == "connection=3 platform=linux event=notify_pointer_boundary_failed error=ERR_TRANSPORT_CONTROL_FRAME: ERR_TRANSPORT_QUEUE_FULL";
  }));

  // Acknowledgements are queued only when agreed; the task ends when the queue closes.
  auto q = std::make_shared<base::Channel<uint64_t>>(64);
  ASSERT_TRUE(q->try_send(64));
  port->locked([](auto& p) {
    p.ack_agreed = false;
    return 0;
  });
  ASSERT_TRUE(q->try_send(128));
  q->close();
  rt->block_on(send_pointer_applied_ack(port, q, ctx.reporter));
  EXPECT_TRUE(port->locked([](auto& p) { return p.acks.empty(); }));
  port->locked([](auto& p) {
    p.ack_agreed = true;
    return 0;
  });
  auto q2 = std::make_shared<base::Channel<uint64_t>>(64);
  ASSERT_TRUE(q2->try_send(64));
  q2->close();
  rt->block_on(send_pointer_applied_ack(port, q2, ctx.reporter));
  EXPECT_EQ(port->locked([](auto& p) { return p.acks; }), std::vector<uint64_t>{64});
}

}  // namespace
}  // namespace danvelo::control
