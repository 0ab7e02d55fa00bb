// The watcher's view of the transport service: each live session's connection, its control
// session's stop flag, and ClipboardText on its control stream followed by a heartbeat.
#include <gtest/gtest.h>

#include "base/async_task.h"
#include "clipboard/clipboard_hooks.h"
#include "clipboard/watcher.h"
#include "control/control_codec.h"
#include "control/control_session.h"
#include "control/heartbeat.h"
#include "net/quic/sim_quic.h"
#include "transport/transport_fixture.h"

// GCC 12 misreads the coroutine frame's own allocator as a mismatch once a coroutine is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace danvelo::transport {
namespace {

using base::Task;
using net::quic::Connection;

class ClipboardPeers : public testing::TransportFixture {};

TEST_F(ClipboardPeers, LiveSessionsBecomePeers) {
  net::quic::EndpointConfig config;
  config.alpn = "danvelo-transport/1";
  auto net = std::make_shared<net::quic::SimNetwork>(&clock_);
  auto server = *net::quic::sim_endpoint(rt_.executor(), config, net);
  auto client = *net::quic::sim_endpoint(rt_.executor(), config, net);
  auto accepted = base::spawn(rt_.executor(), [](std::shared_ptr<net::quic::Endpoint> s) -> Task<std::shared_ptr<Connection>> {
    auto in = co_await s->accept();
    auto c = co_await in->accept();
    co_return *c;
  }(server));
  auto a = *rt_.block_on(client->connect("127.0.0.1:" + std::to_string(server->local_port()), "danvelo.local"));
  auto b = *rt_.block_on(accepted.join());
  auto bi = *rt_.block_on(a->open_bi());
  auto metrics = std::make_shared<SessionMetrics>();
  auto control = control::create_control_session(rt_.executor(), std::move(bi.send), metrics);
  put("s1", TransportSessionState::Authenticated, testing::kNow, "kv-peer");
  put_live("s1", SessionHandles{a, control, nullptr, metrics});

  auto peers = clipboard::live_clipboard_peers(*service_);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].connection, a);
  EXPECT_EQ(peers[0].stopped, control->closing);
  EXPECT_EQ(peers[0].device_id, "kv-peer");
  rt_.block_on(peers[0].send_text("over the control stream"));
  bool answered = false;
  rt_.block_on(peers[0].confirm([&] { answered = true; }));
  auto stream = rt_.block_on([](std::shared_ptr<Connection> c) -> Task<std::optional<net::quic::BiStream>> {
    auto s = co_await c->accept_bi();
    if (!s) co_return std::nullopt;
    co_return std::move(*s);
  }(b));
  ASSERT_TRUE(stream);
  auto next_frame = [&]() -> std::optional<control::ControlMessage> {
    return rt_.block_on([](net::quic::RecvStream& recv) -> Task<std::optional<control::ControlMessage>> {
      auto m = co_await control::read_control_frame(recv);
      if (!m) co_return std::nullopt;
      co_return *m;
    }(*stream->recv));
  };
  EXPECT_EQ(next_frame(), control::ControlMessage(control::msg::ClipboardText{"over the control stream"}));
  // The text is known to have arrived once the heartbeat queued after it, or a later one, is answered.
  auto heartbeat = next_frame();
  ASSERT_TRUE(heartbeat && std::holds_alternative<control::msg::Heartbeat>(*heartbeat));
  const uint64_t sequence = std::get<control::msg::Heartbeat>(*heartbeat).sequence;
  control::heartbeat_answered(*control, sequence - 1);
  EXPECT_FALSE(answered);
  control::heartbeat_answered(*control, sequence + 1);
  EXPECT_TRUE(answered);
  answered = false;
  control::heartbeat_answered(*control, sequence + 2);
  EXPECT_FALSE(answered);

  // A poisoned table counts as no sessions.
  service_->live.poison_for_test();
  EXPECT_TRUE(clipboard::live_clipboard_peers(*service_).empty());
  service_->live.clear_poison();

  TransportHooks hooks;
  clipboard::install_transport_clipboard_hooks(hooks);
  EXPECT_TRUE(hooks.clipboard_watcher && hooks.reset_clipboard_echo_state);
  control::DispatcherHooks dispatcher;
  clipboard::install_dispatcher_clipboard_hooks(dispatcher, "kv-peer");
  EXPECT_FALSE(dispatcher.clipboard_sync_enabled());
  a->close(0, "");
}

}  // namespace
}  // namespace danvelo::transport
