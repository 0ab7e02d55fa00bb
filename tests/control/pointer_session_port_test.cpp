// The pointer path's port onto a live control session: the handoff failure mark, the handoff
// slot, the acknowledgement gate and the two frames it writes.
#include <gtest/gtest.h>

#include "control/control_stream_fixture.h"
#include "control/pointer_session_port.h"
#include "input/sim_fixture.h"

namespace danvelo::control {
namespace {

using namespace testing;

// The sim desktop fixture keeps the log in a temporary folder.
class PointerSessionPortTest : public input::testing::SimDesktopTest {
 protected:
  base::Runtime rt{2};
  std::shared_ptr<FakeSendState> stream = std::make_shared<FakeSendState>();
  std::shared_ptr<transport::SessionMetrics> metrics = std::make_shared<transport::SessionMetrics>();
  std::shared_ptr<ControlSession> session = create_control_session(rt.executor(), std::make_unique<FakeSendStream>(stream), metrics);
  std::shared_ptr<PointerSessionPort> port = control_session_pointer_port(session);

  std::vector<ControlMessage> written() {
    std::lock_guard lk(stream->mu);
    std::vector<ControlMessage> out;
    for (const auto& w : stream->written)
      for (auto& m : decode_frames(w)) out.push_back(std::move(m));
    return out;
  }
};

TEST_F(PointerSessionPortTest, HandoffFailureClosesTheSessionAndClearsTheControllerEpoch) {
  session->shared->controller_epoch->store(12);
  port->mark_handoff_failed("输入租约已过期，已停止远控");
  EXPECT_TRUE(session->closing->load());
  EXPECT_EQ(session->shared->controller_epoch->load(), 0u);
  EXPECT_EQ(&port->lease(), session->lease.get());
  auto log = app_log();
  EXPECT_NE(log.find("transport.lease"), std::string::npos) << log;
  EXPECT_NE(log.find("event=handoff_failed error=输入租约已过期，已停止远控"), std::string::npos) << log;
}

TEST_F(PointerSessionPortTest, TakesTheHandoffRequestOnce) {
  EXPECT_FALSE(port->take_pending_pointer_handoff());
  auto [tx, rx] = base::one_shot<base::Status>();
  **session->shared->pointer_handoff_request.lock() = PointerHandoffRequest{1, 0.25, 4, std::move(tx), PointerHandoffMode::Handoff};
  auto r = port->take_pending_pointer_handoff();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->epoch, 4u);
  EXPECT_EQ(r->edge, 1);
  EXPECT_FALSE(port->take_pending_pointer_handoff());
}

TEST_F(PointerSessionPortTest, AckGateAndFramesWritten) {
  EXPECT_FALSE(port->input_applied_ack_agreed());
  EXPECT_EQ(port->peer_runtime_platform(), 255);
  ASSERT_TRUE(session->protocol.set(NegotiatedProtocol{capability::kAll, 1, 6}));
  EXPECT_TRUE(port->input_applied_ack_agreed());
  EXPECT_TRUE(rt.block_on(port->queue_return_edge(5, sharing::EdgeDirection::Right, 500'000)));
  EXPECT_TRUE(rt.block_on(port->queue_pointer_applied_ack(64)));
  auto frames = written();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], ControlMessage(msg::ReturnEdge{5, sharing::EdgeDirection::Right, 500'000}));
  EXPECT_EQ(frames[1], ControlMessage(msg::InputAppliedAck{AckChannel::Datagram, 64}));
  // A failed write comes back as the writer's error text.
  stream->fail("stream reset");
  auto failed = rt.block_on(port->queue_pointer_applied_ack(128));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("ERR_TRANSPORT_CONTROL_TRANSPORT: ", 0), 0u) << failed.error();
}

}  // namespace
}  // namespace danvelo::control
