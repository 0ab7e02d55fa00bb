// Sender and receiver of one session over the in-memory QUIC twin, into a fake injector:
// duplicates are dropped and counted with the displacement kept whole; lost datagrams show up as
// sequence gaps.
#include <gtest/gtest.h>

#include "base/async_pool.h"
#include "base/async_task.h"
#include "control/pointer_fakes.h"
#include "control/pointer_port_fakes.h"
#include "control/pointer_receiver.h"
#include "control/pointer_sender.h"
#include "net/quic/sim_quic.h"

namespace danvelo::control {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

class PointerTwinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::quic::EndpointConfig c;
    c.alpn = "sim/1";
    c.transport.keep_alive = 0ms;
    server = *net::quic::sim_endpoint(rt.executor(), c, network);
    client = *net::quic::sim_endpoint(rt.executor(), c, network);
    auto accepted = base::spawn(rt.executor(), [](std::shared_ptr<net::quic::Endpoint> s) -> base::Task<std::shared_ptr<net::quic::Connection>> {
      auto in = co_await s->accept();
      if (!in) co_return nullptr;
      auto conn = co_await in->accept();
      co_return conn ? *conn : nullptr;
    }(server));
    auto dialled = rt.block_on(client->connect("127.0.0.1:" + std::to_string(server->local_port()), "x"));
    ASSERT_TRUE(dialled);
    controller = *dialled;
    controlled = *rt.block_on(accepted.join());
    ASSERT_TRUE(controlled);
    port->grant(5, true);
    PointerReceiverOptions o;
    o.clock = &clock->clock();
    o.injector = &injector;
    o.log_writer = [](std::string) {};
    receiver = base::spawn(rt.executor(), pointer_receiver(controlled, received_metrics, port, std::move(o)));
    PointerSenderOptions so;
    so.log_writer = [](std::string) {};
    route = start_pointer_sender(rt.executor(), controller, sent_metrics, false, std::move(so));
    route.set_epoch(5);
  }
  void TearDown() override {
    route = {};
    controller->close(0, "");
    (void)rt.block_on(receiver.join());
    server->close();
    client->close();
  }
  // Reports `n` motions of (3, -1), one every half millisecond or so, so that they spread over
  // several datagrams.
  void move(int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(accumulate_pointer_motion(route, 5, 3, -1));
      std::this_thread::sleep_for(500us);
    }
  }
  int64_t injected_dx() {
    return injector.locked([](auto& i) { return i.dx; });
  }

  base::Runtime rt{2};
  std::shared_ptr<net::quic::SimNetwork> network = std::make_shared<net::quic::SimNetwork>();
  std::shared_ptr<net::quic::Endpoint> server, client;
  std::shared_ptr<net::quic::Connection> controller, controlled;
  std::shared_ptr<ManualControlClock> clock = std::make_shared<ManualControlClock>();
  std::shared_ptr<testing::FakePort> port = std::make_shared<testing::FakePort>(clock);
  testing::FakeInjector injector;
  std::shared_ptr<transport::SessionMetrics> sent_metrics = std::make_shared<transport::SessionMetrics>();
  std::shared_ptr<transport::SessionMetrics> received_metrics = std::make_shared<transport::SessionMetrics>();
  base::TaskHandle<base::Status> receiver;
  PointerRoute route;
};

TEST_F(PointerTwinTest, DuplicatesAreDroppedAndTheDisplacementKept) {
  network->set_seed(11);
  network->set_datagram_duplication(0.5);
  move(200);
  ASSERT_TRUE(eventually([&] { return injected_dx() == 600; }));
  EXPECT_EQ(injector.locked([](auto& i) { return i.dy; }), -200);
  EXPECT_GT(received_metrics->datagrams_dropped_out_of_order.load(), 0u);
  EXPECT_EQ(received_metrics->datagram_sequence_gaps.load(), 0u);
  // The sender counts a datagram once its send has returned, which can be after the receiver
  // counted it.
  EXPECT_TRUE(eventually([&] { return received_metrics->datagrams_received.load() == sent_metrics->datagrams_sent.load(); }))
      << received_metrics->datagrams_received.load() << " received, " << sent_metrics->datagrams_sent.load() << " sent";
}

// Reordering needs datagrams waiting unread, which a live receiver never leaves on the twin; the
// receiver test covers it with scripted arrivals.
TEST_F(PointerTwinTest, LossShowsAsGapsAndLosesItsMotion) {
  network->set_seed(12);
  network->set_datagram_loss(0.3);
  move(200);
  network->set_datagram_loss(0);
  std::this_thread::sleep_for(5ms);
  move(1);  // arrives, so every loss before it is a gap
  ASSERT_TRUE(eventually([&] {
    return received_metrics->datagrams_received + received_metrics->datagram_sequence_gaps == sent_metrics->datagrams_sent;
  }));
  EXPECT_GT(received_metrics->datagram_sequence_gaps.load(), 0u);
  EXPECT_EQ(received_metrics->datagrams_dropped_out_of_order.load(), 0u);
  EXPECT_LT(received_metrics->datagrams_received.load(), sent_metrics->datagrams_sent.load());
  EXPECT_LT(injected_dx(), 603);
}

}  // namespace
}  // namespace danvelo::control
