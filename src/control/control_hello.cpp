#include "control/control_hello.h"

#include <fmt/format.h>

#include "platform/display_session.h"

namespace danvelo::control {
namespace {

constexpr const char* kMissingCapabilities = "远端缺少当前版本所需的传输能力";

bool has_required(uint64_t mask) { return (mask & capability::kRequired) == capability::kRequired; }

// Queues one frame and waits for its write.
base::Task<ControlResult<>> send(ControlSession& session, const ControlMessage& m) {
  auto r = co_await queue_control_frame(*session.writer, m);
  co_return r;
}

base::Task<ControlResult<PeerRuntimeSummary>> read_summary(net::quic::RecvStream& recv) {
  auto frame = co_await read_control_frame(recv);
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  const auto* summary = std::get_if<PeerRuntimeSummary>(&*frame);
  if (!summary) co_return protocol_error("ERR_TRANSPORT_REMOTE_RUNTIME_MISSING");
  co_return *summary;
}

// The control writer runs on the connection's own executor where it has one, so that a frame
// is written without a hop to another thread.
base::Executor writer_executor(const net::quic::Connection& connection, const base::Executor& fallback) {
  auto home = connection.home_executor();
  return home ? *home : fallback;
}

}  // namespace

PeerRuntimeSummary own_runtime_summary() {
  // A Wayland session can neither capture nor inject: peers are told so and do not hand control here.
  bool ready = !platform::wayland_session();
  return {ready, ready, RuntimePlatform::Windows, RuntimeArchitecture::X86_64};
}

std::vector<std::string> capability_names(uint64_t mask) {
  static constexpr const char* names[] = {"reliable_input",       "pointer_datagram", "heartbeat",
                                          "physical_hid_keys",    "peer_runtime_summary", "input_applied_ack",
                                          "pointer_edge_handoff", "trust_revocation", "input_lease"};
  std::vector<std::string> out;
  for (unsigned bit = 0; bit < std::size(names); ++bit)
    if (mask & (uint64_t{1} << bit)) out.emplace_back(names[bit]);
  return out;
}

ControlResult<> check_hello_ack(const msg::Hello& own, const msg::HelloAck& ack) {
  const bool in_range = ack.major == kProtocolMajor && own.major == kProtocolMajor && ack.minor <= kProtocolMinor &&
                        ack.minor <= own.minor && (ack.capabilities & ~(own.capabilities & capability::kAll)) == 0;
  if (!in_range) return protocol_error("ERR_TRANSPORT_NEGOTIATION_INVALID");
  if (!has_required(ack.capabilities)) return protocol_error(kMissingCapabilities);
  return {};
}

ControlResult<> store_negotiated_protocol(ControlSession& session, const NegotiatedProtocol& protocol) {
  if (!session.protocol.set(protocol)) return protocol_error("ERR_TRANSPORT_NEGOTIATION_DONE");
  return {};
}

uint8_t peer_runtime_platform(ControlSession& session) {
  auto g = session.peer_platform.lock();
  if (!g) return 255;
  return **g;
}

void store_peer_runtime_platform(ControlSession& session, uint8_t platform) {
  if (auto g = session.peer_platform.lock()) **g = platform;
}

namespace {

// Moves what is left of the stream into `keep` when the hello ends without success.
struct KeepOnFailure {
  HelloLeftovers* keep = nullptr;
  net::quic::BiStream* stream = nullptr;
  ControlHelloResult* out = nullptr;
  bool succeeded = false;
  ~KeepOnFailure() {
    if (succeeded || !keep) return;
    if (stream && stream->recv) keep->recv = std::move(stream->recv);
    if (stream && stream->send) keep->send = std::move(stream->send);
    if (out && out->recv) keep->recv = std::move(out->recv);
    if (out && out->session) keep->session = out->session;
  }
};

}  // namespace

base::Task<ControlResult<ControlHelloResult>> client_control_hello(std::shared_ptr<net::quic::Connection> connection,
                                                                   std::shared_ptr<transport::SessionMetrics> metrics,
                                                                   HelloLeftovers* keep) {
  auto stream = co_await connection->open_bi();
  if (!stream) co_return transport_error(stream.error());
  ControlHelloResult out;
  KeepOnFailure left{keep, &*stream, &out};
  out.recv = std::move(stream->recv);
  const base::Executor ex = co_await asio::this_coro::executor;
  out.session = create_control_session(writer_executor(*connection, ex), std::move(stream->send), std::move(metrics));
  const msg::Hello hello{kProtocolMajor, kProtocolMinor, capability::kAll};
  const ControlMessage hello_frame = hello;
  const ControlMessage own_summary = own_runtime_summary();
  if (auto r = co_await send(*out.session, hello_frame); !r) co_return std::unexpected(std::move(r.error()));
  auto frame = co_await read_control_frame(*out.recv);
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  const auto* ack = std::get_if<msg::HelloAck>(&*frame);
  if (!ack) co_return protocol_error("ERR_TRANSPORT_HELLO_ACK_MISSING");
  if (auto r = check_hello_ack(hello, *ack); !r) co_return std::unexpected(std::move(r.error()));
  out.protocol = NegotiatedProtocol{ack->capabilities, ack->major, ack->minor};
  if (auto r = store_negotiated_protocol(*out.session, out.protocol); !r) co_return std::unexpected(std::move(r.error()));
  if (out.protocol.has(capability::kPeerRuntimeSummary)) {
    if (auto r = co_await send(*out.session, own_summary); !r) co_return std::unexpected(std::move(r.error()));
    auto summary = co_await read_summary(*out.recv);
    if (!summary) co_return std::unexpected(std::move(summary.error()));
    store_peer_runtime_platform(*out.session, static_cast<uint8_t>(summary->platform));
    out.peer_runtime = *summary;
  }
  left.succeeded = true;
  co_return out;
}

base::Task<ControlResult<ControlHelloResult>> server_control_hello(std::shared_ptr<net::quic::Connection> connection,
                                                                   std::shared_ptr<transport::SessionMetrics> metrics,
                                                                   HelloLeftovers* keep) {
  auto stream = co_await connection->accept_bi();
  if (!stream) co_return transport_error(stream.error());
  ControlHelloResult out;
  KeepOnFailure left{keep, &*stream, &out};
  auto frame = co_await read_control_frame(*stream->recv);
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  const auto* hello = std::get_if<msg::Hello>(&*frame);
  if (!hello) co_return protocol_error("ERR_TRANSPORT_HELLO_MISSING");
  if (hello->major != kProtocolMajor) co_return protocol_error(fmt::format("协议 major 不兼容：本机 {}，远端 {}", kProtocolMajor, hello->major));
  if (!has_required(hello->capabilities)) co_return protocol_error(kMissingCapabilities);
  out.protocol = NegotiatedProtocol{hello->capabilities & capability::kAll, kProtocolMajor, std::min(hello->minor, kProtocolMinor)};
  out.recv = std::move(stream->recv);
  const base::Executor ex = co_await asio::this_coro::executor;
  out.session = create_control_session(writer_executor(*connection, ex), std::move(stream->send), std::move(metrics));
  if (auto r = store_negotiated_protocol(*out.session, out.protocol); !r) co_return std::unexpected(std::move(r.error()));
  const ControlMessage ack = msg::HelloAck{out.protocol.major, out.protocol.minor, out.protocol.capabilities};
  const ControlMessage own_summary = own_runtime_summary();
  if (auto r = co_await send(*out.session, ack); !r) co_return std::unexpected(std::move(r.error()));
  if (out.protocol.has(capability::kPeerRuntimeSummary)) {
    auto summary = co_await read_summary(*out.recv);
    if (!summary) co_return std::unexpected(std::move(summary.error()));
    if (auto r = co_await send(*out.session, own_summary); !r) co_return std::unexpected(std::move(r.error()));
    store_peer_runtime_platform(*out.session, static_cast<uint8_t>(summary->platform));
    out.peer_runtime = *summary;
  }
  left.succeeded = true;
  co_return out;
}

}  // namespace danvelo::control
