// The control hello: both real sides, then each side against a scripted peer for the minor,
// mask and major rules, the runtime-summary step and wrong first frames.
#include "control/control_hello.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "control_stream_fixture.h"

// GCC 12 misreads the coroutine frame's own allocator as a mismatch once a coroutine is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace danvelo::control {
namespace {

using namespace testing;
using Conn = std::shared_ptr<net::quic::Connection>;
using Metrics = std::shared_ptr<transport::SessionMetrics>;

const PeerRuntimeSummary kLinuxPeer{true, false, RuntimePlatform::Linux, RuntimeArchitecture::Aarch64};

std::string error_of(const ControlResult<ControlHelloResult>& r) { return r ? "ok" : r.error().display(); }

base::Task<bool> write_message(net::quic::SendStream& s, const ControlMessage& m) {
  auto frame = encode_control_frame(m);
  if (!frame) co_return false;
  auto r = co_await s.write_all(*frame);
  co_return r.has_value();
}

struct PeerLog {
  std::vector<std::string> received;  // names of the frames the scripted peer read, then "end"
};

// A dialler that sends `first`, then (when `then` is set) reads the acceptor's answer, sends `then`
// and reads once more.
base::Task<PeerLog> scripted_dialler(Conn conn, ControlMessage first, std::optional<ControlMessage> then) {
  PeerLog log;
  auto bi = co_await conn->open_bi();
  if (!bi) co_return log;
  co_await write_message(*bi->send, first);
  for (int reads = then ? 2 : 1; reads > 0; --reads) {
    auto m = co_await read_control_frame(*bi->recv);
    if (!m) {
      log.received.push_back("end");
      co_return log;
    }
    log.received.push_back(std::string(control_message_name(*m)) +
                           (std::holds_alternative<msg::HelloAck>(*m)
                                ? fmt::format(" {} {} {:#x}", std::get<msg::HelloAck>(*m).major, std::get<msg::HelloAck>(*m).minor,
                                              std::get<msg::HelloAck>(*m).capabilities)
                                : ""));
    if (then && reads == 2) co_await write_message(*bi->send, *then);
  }
  co_return log;
}

// An acceptor that reads the Hello, answers `reply` and, when `after_summary` is set, reads the
// dialler's summary and sends `after_summary`.
base::Task<PeerLog> scripted_acceptor(Conn conn, ControlMessage reply, std::optional<ControlMessage> after_summary) {
  PeerLog log;
  auto bi = co_await conn->accept_bi();
  if (!bi) co_return log;
  auto hello = co_await read_control_frame(*bi->recv);
  if (!hello) co_return log;
  const auto* h = std::get_if<msg::Hello>(&*hello);
  log.received.push_back(h ? fmt::format("Hello {} {} {:#x}", h->major, h->minor, h->capabilities) : "other");
  co_await write_message(*bi->send, reply);
  if (after_summary) {
    auto summary = co_await read_control_frame(*bi->recv);
    log.received.push_back(summary ? control_message_name(*summary) : "end");
    co_await write_message(*bi->send, *after_summary);
  }
  // Keep the stream open until the dialler is done with it.
  auto rest = co_await read_control_frame(*bi->recv);
  (void)rest;
  co_return log;
}

// Task results must be copyable; the hello's result holds a stream.
using SharedHello = std::shared_ptr<ControlResult<ControlHelloResult>>;
base::Task<SharedHello> server_hello_shared(Conn c, Metrics m) {
  auto r = co_await server_control_hello(std::move(c), std::move(m));
  co_return std::make_shared<ControlResult<ControlHelloResult>>(std::move(r));
}

class HelloTest : public ::testing::Test {
 protected:
  base::Runtime rt{2};
  Metrics metrics() { return std::make_shared<transport::SessionMetrics>(); }
};

TEST_F(HelloTest, BothSidesAgreeAndExchangeSummaries) {
  SimPair pair(rt);
  auto server = base::spawn(rt.executor(), server_hello_shared(pair.acceptor, metrics()));
  auto client = rt.block_on(client_control_hello(pair.dialler, metrics()));
  auto accepted = std::move(**rt.block_on(server.join()));
  ASSERT_TRUE(client) << client.error().display();
  ASSERT_TRUE(accepted) << accepted.error().display();
  const NegotiatedProtocol full{0x1FF, 1, 6};
  for (auto* r : {&*client, &*accepted}) {
    EXPECT_EQ(r->protocol, full);
    EXPECT_EQ(r->session->protocol.get(), full);
    EXPECT_EQ(r->peer_runtime, own_runtime_summary());
    EXPECT_EQ(peer_runtime_platform(*r->session), 0);  // windows
  }
  // The stream stays the control stream: a frame from the dialler reaches the acceptor.
  auto beat = rt.block_on([](std::shared_ptr<ControlSession> c, net::quic::RecvStream* in) -> base::Task<std::string> {
    const ControlMessage m = msg::Heartbeat{7};
    auto sent = co_await queue_control_frame(*c->writer, m);
    if (!sent) co_return sent.error().display();
    auto got = co_await read_control_frame(*in);
    co_return got ? control_message_name(*got) : got.error().display();
  }(client->session, accepted->recv.get()));
  EXPECT_EQ(beat, "Heartbeat");
}

TEST_F(HelloTest, AcceptorAgreesMinorAndMaskOrRefuses) {
  struct Case {
    ControlMessage first;
    std::optional<ControlMessage> then;
    std::string outcome;
    std::vector<std::string> peer_saw;
    std::optional<NegotiatedProtocol> agreed;
    uint8_t platform = 255;
  };
  const ControlMessage linux_summary = kLinuxPeer;
  const Case cases[] = {
      {msg::Hello{1, 9, 0x1EF}, std::nullopt, "ok", {"HelloAck 1 6 0x1ef"}, NegotiatedProtocol{0x1EF, 1, 6}},
      {msg::Hello{1, 3, 0x7}, std::nullopt, "ok", {"HelloAck 1 3 0x7"}, NegotiatedProtocol{0x7, 1, 3}},
      {msg::Hello{1, 0, 0xFFFF}, linux_summary, "ok", {"HelloAck 1 0 0x1ff", "PeerRuntimeSummary"}, NegotiatedProtocol{0x1FF, 1, 0}, 2},
      {msg::Hello{2, 6, 0x1FF}, std::nullopt, "ERR_TRANSPORT_CONTROL_FRAME: 协议 major 不兼容：本机 1，远端 2", {"end"}, std::nullopt},
      {msg::Hello{1, 6, 0x1FB}, std::nullopt, "ERR_TRANSPORT_CONTROL_FRAME: 远端缺少当前版本所需的传输能力", {"end"}, std::nullopt},
      {msg::Heartbeat{1}, std::nullopt, "ERR_TRANSPORT_CONTROL_FRAME: ERR_TRANSPORT_HELLO_MISSING", {"end"}, std::nullopt},
      {msg::Hello{1, 6, 0x1FF}, ControlMessage(msg::Heartbeat{1}), "ERR_TRANSPORT_CONTROL_FRAME: ERR_TRANSPORT_REMOTE_RUNTIME_MISSING",
       {"HelloAck 1 6 0x1ff", "end"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SimPair pair(rt);
    auto peer = base::spawn(rt.executor(), scripted_dialler(pair.dialler, c.first, c.then));
    auto r = rt.block_on(server_control_hello(pair.acceptor, metrics()));
    EXPECT_EQ(error_of(r), c.outcome);
    if (r) {
      EXPECT_EQ(r->protocol, *c.agreed);
      EXPECT_EQ(peer_runtime_platform(*r->session), c.platform);
      EXPECT_EQ(r->peer_runtime.has_value(), c.platform != 255);
    }
    auto log = *rt.block_on(peer.join());
    EXPECT_EQ(log.received, c.peer_saw) << c.outcome;
  }
}

TEST_F(HelloTest, DiallerChecksTheAck) {
  struct Case {
    ControlMessage reply;
    std::optional<ControlMessage> after_summary;
    std::string outcome;
  };
  const Case cases[] = {
      {msg::HelloAck{1, 7, 0x1FF}, std::nullopt, "ERR_TRANSPORT_CONTROL_FRAME: ERR_TRANSPORT_NEGOTIATION_INVALID"},
      {msg::HelloAck{1, 6, 0x3FF}, std::nullopt, "ERR_TRANSPORT_CONTROL_FRAME: ERR_TRANSPORT_NEGOTIATION_INVALID"},
      {msg::HelloAck{2, 6, 0x1FF}, std::nullopt, "ERR_TRANSPORT_CONTROL_FRAME: ERR_TRANSPORT_NEGOTIATION_INVALID"},
      {msg::HelloAck{1, 6, 0x1FE}, std::nullopt, "ERR_TRANSPORT_CONTROL_FRAME: 远端缺少当前版本所需的传输能力"},
      {msg::Heartbeat{3}, std::nullopt, "ERR_TRANSPORT_CONTROL_FRAME: ERR_TRANSPORT_HELLO_ACK_MISSING"},
      {msg::HelloAck{1, 6, 0x1FF}, ControlMessage(msg::Heartbeat{1}), "ERR_TRANSPORT_CONTROL_FRAME: ERR_TRANSPORT_REMOTE_RUNTIME_MISSING"},
      {msg::HelloAck{1, 5, 0x7}, std::nullopt, "ok"},
  };
  for (const auto& c : cases) {
    SimPair pair(rt);
    auto peer = base::spawn(rt.executor(), scripted_acceptor(pair.acceptor, c.reply, c.after_summary));
    auto r = rt.block_on(client_control_hello(pair.dialler, metrics()));
    EXPECT_EQ(error_of(r), c.outcome);
    if (r) {
      EXPECT_EQ(r->protocol, (NegotiatedProtocol{0x7, 1, 5}));
      EXPECT_EQ(r->peer_runtime, std::nullopt);
      EXPECT_EQ(peer_runtime_platform(*r->session), 255);
    }
    r = std::unexpected(ControlError::protocol("released"));  // drops the session: the peer's last read ends
    auto log = *rt.block_on(peer.join());
    ASSERT_FALSE(log.received.empty());
    EXPECT_EQ(log.received.front(), "Hello 1 6 0x1ff");
  }
}

TEST(HelloRules, CheckAckStoreAndNames) {
  EXPECT_EQ(check_hello_ack(msg::Hello{1, 3, 0x1FF}, msg::HelloAck{1, 4, 0x1FF}).error().text, "ERR_TRANSPORT_NEGOTIATION_INVALID");
  EXPECT_EQ(check_hello_ack(msg::Hello{1, 6, 0x7}, msg::HelloAck{1, 6, 0xF}).error().text, "ERR_TRANSPORT_NEGOTIATION_INVALID");
  EXPECT_TRUE(check_hello_ack(msg::Hello{1, 6, 0x1FF}, msg::HelloAck{1, 0, 0x7}));

  base::Runtime rt{1};
  auto state = std::make_shared<FakeSendState>();
  auto session = create_control_session(rt.executor(), std::make_unique<FakeSendStream>(state), std::make_shared<transport::SessionMetrics>());
  EXPECT_EQ(session->protocol.get(), std::nullopt);
  EXPECT_TRUE(store_negotiated_protocol(*session, {0x7, 1, 3}));
  EXPECT_EQ(store_negotiated_protocol(*session, {0x1FF, 1, 6}).error().display(), "ERR_TRANSPORT_CONTROL_FRAME: ERR_TRANSPORT_NEGOTIATION_DONE");
  EXPECT_EQ(session->protocol.get(), (NegotiatedProtocol{0x7, 1, 3}));
  EXPECT_EQ(peer_runtime_platform(*session), 255);
  store_peer_runtime_platform(*session, 1);
  EXPECT_EQ(peer_runtime_platform(*session), 1);
  session->peer_platform.poison_for_test();
  EXPECT_EQ(peer_runtime_platform(*session), 255);
  session.reset();

  EXPECT_EQ(capability_names(0x1FF),
            (std::vector<std::string>{"reliable_input", "pointer_datagram", "heartbeat", "physical_hid_keys", "peer_runtime_summary",
                                      "input_applied_ack", "pointer_edge_handoff", "trust_revocation", "input_lease"}));
  EXPECT_TRUE(capability_names(0x200).empty());
  EXPECT_EQ(capability_names(0x105), (std::vector<std::string>{"reliable_input", "heartbeat", "input_lease"}));
}

}  // namespace
}  // namespace danvelo::control
