// A peer that breaks the control protocol, scripted byte by byte over the real QUIC layer on
// 127.0.0.1, against this side's control hello and session receivers. Whatever the fault, this
// side must end the session with its own close (code 0 "session receiver stopped", or the plain
// close of a failed hello), never by stopping or finishing the control stream first, never by a
// failed heartbeat, and the result must be the fault's own text. Each case runs many times: the
// faults this guards against showed in about one run in seven.
// The same scripted peer also ends a session in order with Disconnect: its DisconnectAck must
// reach it, whenever the notice comes, however long the peer takes to close, and when the first
// packets carrying it are lost.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "base/async_task.h"
#include "control/control_codec.h"
#include "control/control_error.h"
#include "control/control_hello.h"
#include "control/control_session.h"
#include "control/heartbeat.h"
#include "transport/cuttable_relay.h"
#include "transport/session_receivers.h"
#include "transport/session_stages.h"
#include "transport/transport_endpoint.h"
#include "transport/transport_fixture.h"

// GCC 12 misreads the coroutine frame's own allocator as a mismatch once a coroutine is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace danvelo::transport {
namespace {
using base::Task;
using net::quic::Bytes;
using net::quic::Connection;
using net::quic::Endpoint;
using namespace std::chrono_literals;

constexpr int kRuns = 20;

Bytes frame(const control::ControlMessage& m) { return *control::encode_control_frame(m); }

// A valid Heartbeat frame with one header field changed.
Bytes heartbeat_with(size_t offset, std::vector<uint8_t> bytes) {
  Bytes f = frame(control::msg::Heartbeat{7});
  std::copy(bytes.begin(), bytes.end(), f.begin() + static_cast<ptrdiff_t>(offset));
  return f;
}

std::string frame_error(std::string_view text) { return "ERR_TRANSPORT_CONTROL_FRAME: " + std::string(text); }

enum class End { Open, Finish, FinishLater };

struct Fault {
  const char* name;
  Bytes bytes;
  End end;  // the peer finishes its side of the stream after the bytes (at once, or after a pause)
  std::string result;
};

std::vector<Fault> faults() {
  Bytes unknown = heartbeat_with(5, {0xEE});
  Bytes payload(unknown.begin() + 10, unknown.end());
  return {
      {"wrong magic", heartbeat_with(0, {'K', 'V', 'C', '2'}), End::Open, frame_error("控制帧魔数无效")},
      {"version 2", heartbeat_with(4, {2}), End::Open, frame_error("不支持的控制帧版本 2")},
      {"length over the limit", heartbeat_with(6, {0x00, 0x20, 0x00, 0x01}), End::Open, frame_error("控制帧超过大小限制")},
      {"unknown kind", unknown, End::Open, control::format_control_error(control::decode_control_payload(0xEE, payload).error())},
      {"end inside a header", Bytes(unknown.begin(), unknown.begin() + 5), End::Finish,
       "ERR_TRANSPORT_CONTROL_TRANSPORT: stream finished early after 5 of 10 bytes"},
      {"end inside a header, later", Bytes(unknown.begin(), unknown.begin() + 5), End::FinishLater,
       "ERR_TRANSPORT_CONTROL_TRANSPORT: stream finished early after 5 of 10 bytes"},
  };
}

// What the scripted peer saw of this side's end.
struct PeerView {
  bool stream_finished = false;  // the control stream ended before the connection
  std::string read_error;        // how reading the control stream ended otherwise
  std::string write_error;       // a write after the end
  net::quic::CloseInfo close;
  std::chrono::milliseconds fault_to_close{0};
};

class ControlStreamFaults : public testing::TransportFixture {
 public:
  void SetUp() override {
    TransportFixture::SetUp();
    server_ = make();
    client_ = make();
  }
  void TearDown() override {
    for (auto* e : {&server_, &client_})
      if (*e) (*e)->close();
    std::this_thread::sleep_for(20ms);
    server_.reset();
    client_.reset();
    TransportFixture::TearDown();
  }
  std::shared_ptr<Endpoint> make() {
    auto built = build_transport_endpoint(rt_.executor(), {}, "127.0.0.1", 0);
    EXPECT_TRUE(built) << (built ? "" : built.error());
    return built ? built->endpoint : nullptr;
  }

  // This side: the acceptor's hello, then (when it succeeds) the receivers; the result's text.
  static Task<std::string> this_side(std::shared_ptr<Endpoint> server, TransportServiceHandle service) {
    auto in = co_await server->accept();
    if (!in) co_return "no attempt";
    auto accepted = co_await in->accept();
    if (!accepted) co_return "handshake failed: " + accepted.error();
    std::shared_ptr<Connection> connection = *accepted;
    auto metrics = std::make_shared<SessionMetrics>();
    control::HelloLeftovers leftovers;
    auto hello = co_await control::server_control_hello(connection, metrics, &leftovers);
    if (!hello) {
      // As the session stages end a failed hello.
      connection->close(0, "");
      co_return control::format_control_error(hello.error());
    }
    PeerIdentity peer;
    auto receivers = start_session_receivers(std::move(hello->recv), service, hello->session, connection, metrics, std::move(peer));
    auto result = co_await std::move(receivers);
    co_return result ? std::string("ok") : result.error();
  }

  // The peer: the hello (as given), the fault, then watching how this side ends.
  // Like some other implementations, the peer answers a stop of its sending half by stopping its
  // reading half too: a stop sent by this side then breaks this side's own writes.
  static Task<PeerView> peer(std::shared_ptr<Endpoint> client, uint16_t port, Bytes hello, Bytes fault, End end) {
    PeerView view;
    auto dialled = co_await client->connect("127.0.0.1:" + std::to_string(port), std::string(kTransportServerName));
    if (!dialled) {
      view.read_error = "connect: " + dialled.error();
      co_return view;
    }
    std::shared_ptr<Connection> connection = *dialled;
    auto stream = co_await connection->open_bi();
    if (!stream) co_return view;
    (void)co_await stream->send->write_all(hello);
    if (!fault.empty()) {
      // The acceptor's answer first: HelloAck, and its runtime summary after ours.
      auto ack = co_await control::read_control_frame(*stream->recv);
      if (ack) (void)co_await stream->send->write_all(frame(control::own_runtime_summary()));
      if (ack) (void)co_await control::read_control_frame(*stream->recv);
    }
    const auto sent = std::chrono::steady_clock::now();
    (void)co_await stream->send->write_all(fault);
    if (end == End::FinishLater) co_await base::sleep_for(30ms);
    if (end != End::Open) {
      (void)stream->send->finish();
    } else {
      // Bytes after the fault, which this side no longer reads, until the stream or the
      // connection refuses them.
      const uint8_t one = 0;
      for (;;) {
        auto w = co_await stream->send->write_all(std::span<const uint8_t>(&one, 1));
        if (!w) {
          view.write_error = w.error();
          break;
        }
        co_await base::sleep_for(1ms);
      }
      if (view.write_error.find("stream stopped") != std::string::npos) stream->recv->stop(0);
    }
    for (;;) {
      auto got = co_await stream->recv->read_some(65536);
      if (!got) {
        view.read_error = got.error();
        break;
      }
      if (got->empty()) {
        view.stream_finished = true;
        break;
      }
    }
    view.close = co_await connection->closed();
    view.fault_to_close = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    co_return view;
  }

  std::pair<std::string, PeerView> run(const Bytes& hello, const Bytes& fault, End end) {
    auto mine = base::spawn(rt_.executor(), this_side(server_, service_));
    auto view = rt_.block_on(peer(client_, server_->local_port(), hello, fault, end));
    auto result = rt_.block_on(mine.join());
    return {result ? *result : std::string("cancelled"), view};
  }

  // The peer: the hello, then Disconnect (when `after_heartbeat`, right after its own Heartbeat,
  // sent when this side's next tick is near, so that it brings that tick forward), then reading
  // until the DisconnectAck; it closes `close_after` later. With `relay`, it dials through it and
  // what this side sends is lost from the notice until `lost_for` has passed.
  struct DisconnectView {
    bool acked = false;
    std::string read_error;
    net::quic::CloseInfo close;
  };
  static Task<DisconnectView> disconnecting_peer(std::shared_ptr<Endpoint> client, uint16_t port, bool after_heartbeat,
                                                 std::chrono::milliseconds close_after, testing::CuttableRelay* relay = nullptr,
                                                 std::chrono::milliseconds lost_for = 0ms) {
    DisconnectView view;
    auto dialled = co_await client->connect("127.0.0.1:" + std::to_string(port), std::string(kTransportServerName));
    if (!dialled) co_return view;
    std::shared_ptr<Connection> connection = *dialled;
    auto stream = co_await connection->open_bi();
    if (!stream) co_return view;
    const Bytes hello = frame(control::msg::Hello{1, 6, control::capability::kAll});
    (void)co_await stream->send->write_all(hello);
    auto hello_ack = co_await control::read_control_frame(*stream->recv);
    if (!hello_ack) co_return view;
    const Bytes summary = frame(control::own_runtime_summary());
    (void)co_await stream->send->write_all(summary);
    auto their_summary = co_await control::read_control_frame(*stream->recv);
    if (!their_summary) co_return view;
    Bytes notice;
    if (after_heartbeat) {
      for (;;) {
        auto got = co_await control::read_control_frame(*stream->recv);
        if (!got) co_return view;
        if (std::holds_alternative<control::msg::Heartbeat>(*got)) break;
      }
      const std::chrono::milliseconds near_next_tick = control::kHeartbeatInterval - 50ms;
      co_await base::sleep_for(near_next_tick);
      notice = frame(control::msg::Heartbeat{1});
    }
    const Bytes disconnect = frame(control::msg::Disconnect{});
    notice.insert(notice.end(), disconnect.begin(), disconnect.end());
    if (relay) relay->cut_from_server(true);
    (void)co_await stream->send->write_all(notice);
    if (relay) {
      co_await base::sleep_for(lost_for);
      relay->cut_from_server(false);
    }
    for (;;) {
      auto got = co_await control::read_control_frame(*stream->recv);
      if (!got) {
        view.read_error = control::format_control_error(got.error());
        break;
      }
      if (std::holds_alternative<control::msg::DisconnectAck>(*got)) {
        view.acked = true;
        break;
      }
    }
    if (close_after > 0ms) co_await base::sleep_for(close_after);
    connection->close(100, "user_disconnect");
    view.close = co_await connection->closed();
    co_return view;
  }

  std::shared_ptr<Endpoint> server_, client_;
};

Bytes good_hello() { return frame(control::msg::Hello{1, 6, control::capability::kAll}); }

TEST_F(ControlStreamFaults, EveryBadFrameEndsTheSessionWithTheReceiversCloseAndItsOwnText) {
  for (const Fault& fault : faults()) {
    SCOPED_TRACE(fault.name);
    for (int i = 0; i < kRuns; ++i) {
      auto [result, view] = run(good_hello(), fault.bytes, fault.end);
      ASSERT_EQ(result, fault.result) << "run " << i;
      ASSERT_FALSE(view.stream_finished) << "run " << i << ": the control stream was finished before the close";
      ASSERT_EQ(view.close.kind, net::quic::CloseInfo::Kind::Application) << "run " << i;
      ASSERT_TRUE(view.close.by_peer) << "run " << i;
      ASSERT_EQ(view.close.code, 0u) << "run " << i << ": " << view.close.reason;
      ASSERT_EQ(view.close.reason, "session receiver stopped") << "run " << i;
      ASSERT_THAT(view.write_error, ::testing::Not(::testing::HasSubstr("stream stopped"))) << "run " << i;
      // The end of the stream is noticed at once, not at a later heartbeat or idle timeout.
      ASSERT_LT(view.fault_to_close, 1000ms) << "run " << i;
    }
  }
}

TEST_F(ControlStreamFaults, AHelloWithAnotherMajorIsRefusedByTheCloseAlone) {
  for (int i = 0; i < kRuns; ++i) {
    auto [result, view] = run(frame(control::msg::Hello{2, 0, control::capability::kAll}), {}, End::Open);
    ASSERT_EQ(result, frame_error("协议 major 不兼容：本机 1，远端 2")) << "run " << i;
    ASSERT_FALSE(view.stream_finished) << "run " << i;
    ASSERT_EQ(view.close.kind, net::quic::CloseInfo::Kind::Application) << "run " << i;
    ASSERT_TRUE(view.close.by_peer) << "run " << i;
    ASSERT_EQ(view.close.code, 0u) << "run " << i;
    ASSERT_THAT(view.write_error, ::testing::Not(::testing::HasSubstr("stream stopped"))) << "run " << i;
  }
}

// This side answers the peer's Disconnect and lets the peer close first: the acknowledgement is
// never lost with this side's close, whether the notice came right after a heartbeat or between
// two, and a peer that is slow to close is closed on after a bound.
TEST_F(ControlStreamFaults, APeersDisconnectIsAcknowledgedBeforeEitherSideCloses) {
  struct Case {
    const char* name;
    bool after_heartbeat;
    std::chrono::milliseconds close_after;
    int runs;
    std::chrono::milliseconds lost_for = 0ms;  // what this side sends from the notice on is lost so long
  };
  const Case cases[] = {{"between heartbeats", false, 0ms, 5},
                        {"right after a heartbeat", true, 0ms, 5},
                        {"a peer that closes a second later", true, 1000ms, 2},
                        // Closing at once would drop the answer's lost packets with the close.
                        {"right after a heartbeat, the answer's first packets lost", true, 0ms, 5, 100ms},
                        {"between heartbeats, the answer's first packets lost", false, 0ms, 5, 100ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < c.runs; ++i) {
      std::optional<testing::CuttableRelay> relay;
      if (c.lost_for > 0ms) relay.emplace(server_->local_port());
      const uint16_t port = relay ? relay->port() : server_->local_port();
      auto mine = base::spawn(rt_.executor(), this_side(server_, service_));
      auto view = rt_.block_on(disconnecting_peer(client_, port, c.after_heartbeat, c.close_after, relay ? &*relay : nullptr, c.lost_for));
      auto result = rt_.block_on(mine.join());
      ASSERT_TRUE(result);
      ASSERT_EQ(*result, "ok") << "run " << i;
      ASSERT_TRUE(view.acked) << "run " << i << ": " << view.read_error;
      // A slow peer is closed on by this side, and not before its answer was acknowledged.
      if (c.close_after > 0ms) {
        ASSERT_TRUE(view.close.by_peer) << "run " << i << ": " << view.close.reason;
      }
    }
  }
}

}  // namespace
}  // namespace danvelo::transport
