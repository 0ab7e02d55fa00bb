// The in-memory twin's own knobs: datagram loss, duplication, reordering and queue bound,
// the stream window, the settable RTT and the manual clock behind the idle timeout.
#include <gtest/gtest.h>

#include "base/async_pool.h"
#include "base/async_task.h"
#include "net/quic/sim_quic.h"

namespace danvelo::net::quic {
namespace {

using namespace std::chrono_literals;
using base::Task;

class SimQuicTest : public ::testing::Test {
 protected:
  base::ManualClock clock;  // outlives the runtime's tasks
  base::Runtime rt{2};
  std::shared_ptr<SimNetwork> net = std::make_shared<SimNetwork>(&clock);

  EndpointConfig config() {
    EndpointConfig c;
    c.alpn = "sim/1";
    c.transport.keep_alive = 0ms;
    c.transport.idle_timeout = 1000ms;
    return c;
  }
  template <class T>
  T run(Task<T> t) {
    return rt.block_on(std::move(t));
  }
  std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>> pair() {
    server_ = *sim_endpoint(rt.executor(), config(), net);
    client_ = *sim_endpoint(rt.executor(), config(), net);
    auto accepted = base::spawn(rt.executor(), [](std::shared_ptr<Endpoint> s) -> Task<Result<std::shared_ptr<Connection>>> {
      auto in = co_await s->accept();
      if (!in) co_return base::fail("closed");
      co_return co_await in->accept();
    }(server_));
    auto c = run(client_->connect("127.0.0.1:" + std::to_string(server_->local_port()), "x"));
    auto s = run(accepted.join());
    EXPECT_TRUE(c && s && *s);
    return {*c, **s};
  }
  // Datagrams waiting on `c` right now.
  std::vector<Bytes> drain(const std::shared_ptr<Connection>& c) {
    return run([](std::shared_ptr<Connection> conn) -> Task<std::vector<Bytes>> {
      std::vector<Bytes> got;
      for (;;) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
        auto r = co_await (conn->read_datagram() || t.async_wait(asio::use_awaitable));
        if (r.index() == 1 || !std::get<0>(r)) co_return got;
        got.push_back(*std::get<0>(r));
      }
    }(c));
  }
  std::shared_ptr<Endpoint> server_, client_;
};

TEST_F(SimQuicTest, DatagramLossDuplicationAndReordering) {
  auto [c, s] = pair();
  struct Case {
    double loss, dup, reorder;
    std::vector<uint8_t> expected;  // first byte of each datagram received, for sends 1, 2, 3
  };
  for (const Case& k : {Case{0, 0, 0, {1, 2, 3}}, Case{1, 0, 0, {}}, Case{0, 1, 0, {1, 1, 2, 2, 3, 3}}, Case{0, 0, 1, {2, 3, 1}}}) {
    net->set_datagram_loss(k.loss);
    net->set_datagram_duplication(k.dup);
    net->set_datagram_reordering(k.reorder);
    for (uint8_t i = 1; i <= 3; ++i) EXPECT_TRUE(c->send_datagram(std::vector<uint8_t>{i, 0, 0}));
    std::vector<uint8_t> firsts;
    for (auto& d : drain(s)) firsts.push_back(d[0]);
    EXPECT_EQ(firsts, k.expected) << k.loss << " " << k.dup << " " << k.reorder;
  }
}

TEST_F(SimQuicTest, DatagramQueueDropsTheOldest) {
  auto [c, s] = pair();
  for (int i = 0; i < 100; ++i) {
    std::vector<uint8_t> d(1000, static_cast<uint8_t>(i));
    ASSERT_TRUE(c->send_datagram(d));
  }
  auto got = drain(s);
  ASSERT_EQ(got.size(), 65u);  // 64 KiB of 1000-byte datagrams
  EXPECT_EQ(got.front()[0], 35);
  EXPECT_EQ(got.back()[0], 99);
  EXPECT_EQ(c->send_datagram(std::vector<uint8_t>(2000)).error(), DatagramError::TooLarge);
}

TEST_F(SimQuicTest, WriterWaitsForTheStreamWindow) {
  net->set_stream_window(10);
  auto [c, s] = pair();
  auto writer = base::spawn(rt.executor(), [](std::shared_ptr<Connection> conn) -> Task<bool> {
    auto out = co_await conn->open_uni();
    if (!out) co_return false;
    std::vector<uint8_t> data(100, 7);
    auto st = co_await (*out)->write_all(data);
    co_return st.has_value();
  }(c));
  run([]() -> Task<void> { co_await base::sleep_for(30ms); }());
  EXPECT_FALSE(writer.finished());  // held back by the window
  auto total = run([](std::shared_ptr<Connection> conn) -> Task<size_t> {
    auto in = co_await conn->accept_uni();
    if (!in) co_return 0;
    size_t n = 0;
    while (n < 100) {
      auto d = co_await (*in)->read_some(7);
      if (!d || d->empty()) break;
      n += d->size();
    }
    co_return n;
  }(s));
  EXPECT_EQ(total, 100u);
  EXPECT_TRUE(run(writer.join()).value_or(false));
}

TEST_F(SimQuicTest, IdleTimeoutFollowsTheManualClockAndRttIsSettable) {
  net->set_rtt(3ms);
  auto [c, s] = pair();
  EXPECT_EQ(c->rtt(), 3ms);
  run([]() -> Task<void> { co_await base::sleep_for(100ms); }());
  EXPECT_FALSE(c->close_info().has_value());  // the clock has not moved
  clock.advance(1500ms);
  auto info = run(s->closed());
  EXPECT_EQ(info.kind, CloseInfo::Kind::IdleTimeout);
  EXPECT_EQ(c->close_info()->kind, CloseInfo::Kind::IdleTimeout);
}

}  // namespace
}  // namespace danvelo::net::quic
