#include "transfer/net/transfer_endpoint.h"

#include <fmt/format.h>

#include "base/async_pool.h"
#include "base/async_task.h"
#include "diagnostics/log.h"
#include "transfer/net/transfer_auth.h"
#include "transfer/net/transfer_protocol.h"
#include "transport/session_registration.h"
#include "transport/transport_queries.h"
#include "runtime/language.h"

namespace danvelo::transfer {
namespace {

void log(std::string message) { diagnostics::log_line(kTransferStreamLogTarget, std::move(message)); }

// "remote={address} error={error}" of a refused incoming connection, unless its source has had its share.
void log_refusal(TransferEndpointState& state, std::string_view address, std::string_view error) {
  const std::string_view ip = address.substr(0, address.rfind(':'));
  auto admitted = state.refusal_log.admit(ip, state.options.clock->now());
  if (admitted.summary) log(std::move(*admitted.summary));
  if (admitted.passed) log(fmt::format("event=transfer_conn_refused remote={} error={}", address, error));
}

struct ProvenConnection {
  std::shared_ptr<net::quic::Connection> connection;
  TransferPeer peer;
};

// The QUIC handshake and the identity proofs of one incoming connection; none when either failed
// (logged here, the connection closed).
base::Task<std::optional<ProvenConnection>> handshake_and_prove(TransferEndpointHandle state,
                                                                std::unique_ptr<net::quic::Incoming> incoming) {
  auto accepted = co_await incoming->accept();
  incoming.reset();
  if (!accepted) {
    log(runtime::in_run_language("传输连接握手失败: {}", "Transfer connection handshake failed: {}", accepted.error()));
    co_return std::nullopt;
  }
  std::shared_ptr<net::quic::Connection> connection = *accepted;
  const std::string remote = connection->remote_address();
  log("event=incoming_transfer_conn remote=" + remote);
  auto peer = co_await authenticate_transfer_connection(*state, *connection, TransferRole::Server);
  if (!peer) {
    log_refusal(*state, remote, peer.error());
    connection->close(kCloseUnauthorized, "unauthorized");
    co_return std::nullopt;
  }
  co_return ProvenConnection{connection, std::move(*peer)};
}

}  // namespace

class UnprovenTransferSlot {
 public:
  UnprovenTransferSlot(const TransferEndpointHandle& state, std::string ip, uint64_t order,
                       std::shared_ptr<transport::AttemptEviction> eviction)
      : state_(state), ip_(std::move(ip)), order_(order), eviction_(std::move(eviction)) {}
  ~UnprovenTransferSlot() {
    if (auto s = state_.lock()) {
      std::lock_guard lock(s->mutex);
      // An evicted slot's address may already hold a newer attempt.
      if (auto it = s->unproven.find(ip_); it != s->unproven.end() && it->second.order == order_) s->unproven.erase(it);
    }
  }
  UnprovenTransferSlot(const UnprovenTransferSlot&) = delete;
  UnprovenTransferSlot& operator=(const UnprovenTransferSlot&) = delete;

  transport::AttemptEviction& eviction() const { return *eviction_; }

 private:
  std::weak_ptr<TransferEndpointState> state_;
  std::string ip_;
  uint64_t order_;
  std::shared_ptr<transport::AttemptEviction> eviction_;
};

base::Result<std::shared_ptr<UnprovenTransferSlot>> admit_transfer_attempt(const TransferEndpointHandle& state,
                                                                         const std::string& remote_ip) {
  asio::error_code ec;
  const auto ip = asio::ip::make_address(remote_ip, ec);
  if (ec || !state->transport || !transport::has_authenticated_session_for_ip(*state->transport, ip))
    return base::fail("ERR_TRANSFER_PEER_NOT_AUTHORIZED");
  std::shared_ptr<transport::AttemptEviction> evicted;
  std::shared_ptr<UnprovenTransferSlot> slot;
  {
    std::lock_guard lock(state->mutex);
    if (state->unproven.contains(remote_ip)) return base::fail("ERR_TRANSFER_SOURCE_BUSY");
    // Every source here has a peer session, so all stand alike: the oldest makes room.
    if (state->unproven.size() >= kMaxUnprovenTransferConnections) {
      auto oldest = std::min_element(state->unproven.begin(), state->unproven.end(),
                                     [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
      evicted = std::move(oldest->second.eviction);
      state->unproven.erase(oldest);
    }
    const uint64_t order = ++state->unproven_order;
    auto eviction = std::make_shared<transport::AttemptEviction>();
    state->unproven.emplace(remote_ip, TransferEndpointState::UnprovenConnection{order, eviction});
    slot = std::make_shared<UnprovenTransferSlot>(state, remote_ip, order, std::move(eviction));
  }
  if (evicted) evicted->evict();
  return slot;
}

bool transfer_attempt_evicted(const UnprovenTransferSlot& slot) { return slot.eviction().evicted(); }

size_t unproven_transfer_connections(TransferEndpointState& state) {
  std::lock_guard lock(state.mutex);
  return state.unproven.size();
}

TransferEndpointState::TransferEndpointState(base::Executor executor_, runtime::AppHandle* app_,
                                             std::shared_ptr<identity::IdentityStore> identity_,
                                             std::shared_ptr<pairing::TrustedDeviceStore> trusted_store_,
                                             transport::TransportServiceHandle transport_, std::shared_ptr<TransferCache> cache_,
                                             TransferEndpointOptions options_)
    : executor(std::move(executor_)),
      app(app_),
      identity(std::move(identity_)),
      trusted_store(std::move(trusted_store_)),
      transport(std::move(transport_)),
      cache(std::move(cache_)),
      options(std::move(options_)) {}

net::quic::TransportSettings transfer_transport_settings() {
  net::quic::TransportSettings s;
  s.idle_timeout = std::chrono::milliseconds(60'000);
  s.keep_alive = std::chrono::milliseconds(5'000);
  s.initial_rtt = std::chrono::microseconds(5'000);
  s.max_bidi_streams = 16;
  s.max_uni_streams = 4;
  // Windows for a LAN at gigabit speeds and more, with room for a busy receiver's pauses; what
  // a download holds stays bounded by them.
  s.stream_receive_window = kTransferStreamWindow;
  s.receive_window = kTransferConnectionWindow;
  s.send_window = kTransferConnectionWindow;
  s.initial_server_receive_window = kUnprovenTransferReceiveWindow;
  s.datagram_receive_buffer = 0;
  s.datagram_send_buffer = 0;
  return s;
}

net::quic::EndpointConfig transfer_endpoint_config(const std::string& bind_address, uint16_t port) {
  net::quic::EndpointConfig c;
  c.bind_address = bind_address;
  c.port = port;
  c.alpn = std::string(kTransferAlpn);
  c.certificate_name = std::string(kTransferServerName);
  c.transport = transfer_transport_settings();
  c.socket_buffer_bytes = kTransferSocketBufferBytes;
  c.force_socket_buffers = true;
  return c;
}

std::string transfer_endpoint_error_text(const net::quic::EndpointError& error, std::string_view address) {
  using S = net::quic::EndpointError::Stage;
  switch (error.stage) {
    case S::Certificate: return fmt::format("ERR_TRANSFER_CERT_GENERATE: {}", error.text);
    case S::ServerTls: return fmt::format("ERR_TRANSFER_TLS_SERVER: {}", error.text);
    case S::ClientTls: return fmt::format("ERR_TRANSFER_TLS_CLIENT_CONFIG: {}", error.text);
    case S::Socket: return fmt::format("ERR_TRANSFER_UDP_SOCKET: {}", error.text);
    case S::Bind: return fmt::format("ERR_TRANSFER_BIND {}: {}", address, error.text);
    case S::Endpoint: break;
  }
  return fmt::format("ERR_TRANSFER_ENDPOINT_INIT: {}", error.text);
}

namespace {

// The ngtcp2 endpoint's packets and timers run on a thread of their own: a download neither waits
// behind the program's other work nor has its packet batches handed between the runtime's threads.
// It lives to the end of the process, as the endpoints on it may.
base::Executor transfer_network_executor() {
  static base::Runtime* runtime = new base::Runtime(1, "danvelo-transfer");
  return runtime->executor();
}

}  // namespace

base::Result<std::shared_ptr<net::quic::Endpoint>> build_transfer_endpoint(const TransferEndpointState& state,
                                                                           bool* port_in_use) {
  const auto config = transfer_endpoint_config(state.options.bind_address, state.options.port);
  auto made = state.options.endpoint_factory ? state.options.endpoint_factory(state.executor, config)
                                             : net::quic::make_endpoint(transfer_network_executor(), config);
  if (port_in_use) *port_in_use = !made && made.error().port_in_use();
  if (!made) return base::fail(transfer_endpoint_error_text(made.error(), fmt::format("{}:{}", config.bind_address, config.port)));
  return *made;
}

std::shared_ptr<net::quic::Endpoint> transfer_endpoint_snapshot(TransferEndpointState& state) {
  std::lock_guard lock(state.mutex);
  return state.endpoint;
}

bool transfer_peer_admitted(TransferEndpointState& state, const std::string& device_id, const pairing::PublicKeyBytes& key) {
  if (!state.trusted_store || !state.transport) return false;
  auto trusted = pairing::find_trusted_device_by_key(*state.trusted_store, key);
  if (!trusted || trusted->device_id != device_id) return false;
  return transport::find_authenticated_session_for_device(*state.transport, device_id).has_value();
}

void close_device_transfer_connections(TransferEndpointState& state, const std::string& device_id) {
  std::vector<std::shared_ptr<net::quic::Connection>> doomed;
  {
    std::lock_guard lock(state.mutex);
    auto [first, last] = state.incoming.equal_range(device_id);
    for (auto it = first; it != last; ++it)
      if (auto c = it->second.lock()) doomed.push_back(std::move(c));
    state.incoming.erase(device_id);
    if (auto it = state.peers.find(device_id); it != state.peers.end()) {
      if (it->second->connection) doomed.push_back(std::move(it->second->connection));
      state.peers.erase(it);
    }
  }
  for (const auto& c : doomed) c->close(kCloseTrustRevoked, "trust revoked");
  if (!doomed.empty()) log(fmt::format("event=transfer_connections_closed device={} count={}", device_id.substr(0, 8), doomed.size()));
}

base::Task<void> accept_transfer_connection(TransferEndpointHandle state, std::unique_ptr<net::quic::Incoming> incoming,
                                            std::shared_ptr<UnprovenTransferSlot> slot) {
  using namespace asio::experimental::awaitable_operators;
  const std::string remote_address = incoming->remote_address();
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<asio::steady_timer::duration>(state->options.handshake_limit));
  auto raced = co_await (handshake_and_prove(state, std::move(incoming)) || timer.async_wait(base::use_task) ||
                          slot->eviction().wait());
  if (raced.index() == 1) {
    log_refusal(*state, remote_address, "ERR_TRANSFER_AUTH_TIMEOUT");
    co_return;
  }
  if (raced.index() == 2 || slot->eviction().evicted()) {
    log_refusal(*state, remote_address, kTransferAttemptEvictedError);
    co_return;
  }
  auto proven = std::move(std::get<0>(raced));
  if (!proven) co_return;
  std::shared_ptr<net::quic::Connection> connection = std::move(proven->connection);
  const TransferPeer peer = std::move(proven->peer);
  const std::string remote = connection->remote_address();
  if (!transfer_peer_admitted(*state, peer.device_id, peer.public_key)) {
    log_refusal(*state, remote, "ERR_TRANSFER_PEER_NOT_AUTHORIZED");
    connection->close(kCloseUnauthorized, "unauthorized");
    co_return;
  }
  slot.reset();
  connection->open_receive_window();
  {
    std::lock_guard lock(state->mutex);
    std::erase_if(state->incoming, [](const auto& entry) { return entry.second.expired(); });
    state->incoming.emplace(peer.device_id, connection);
  }

  ServeContext context;
  context.cache = state->cache;
  context.peer_allowed = [weak = std::weak_ptr<TransferEndpointState>(state), id = peer.device_id, key = peer.public_key] {
    auto s = weak.lock();
    return s && transfer_peer_admitted(*s, id, key);
  };
  // Requests are served on the connection's own thread (the endpoint's): reading the file,
  // handing its pieces to the stream and waiting for the window never touch the runtime.
  const base::Executor serve_on = connection->home_executor().value_or(state->executor);
  for (;;) {
    auto stream = co_await connection->accept_bi();
    if (!stream) break;
    asio::co_spawn(serve_on, transfer_request_handler(std::move(*stream), context), asio::detached);
  }
}

base::Task<void> transfer_endpoint_task(TransferEndpointHandle state) {
  std::optional<std::string> last_error;
  base::Result<std::shared_ptr<net::quic::Endpoint>> built = base::fail(std::string());
  for (;;) {
    bool in_use = false;
    built = build_transfer_endpoint(*state, &in_use);
    if (built) break;
    if (built.error() != last_error)
      log(fmt::format("event=transfer_endpoint_bind_failed port={} error={}", state->options.port, built.error()));
    last_error = built.error();
    if (state->transport) transport::set_port_in_use(*state->transport, state->options.port, in_use);
    if (!in_use) co_return;
    // The wait holds no reference, so a released endpoint state ends the task.
    std::weak_ptr<TransferEndpointState> weak = state;
    const base::Executor executor = state->executor;
    const auto retry = kTransferBindRetry;
    // The transport's stop (the program's shutdown) ends the wait at once.
    const base::StopFlag stop = state->transport ? state->transport->stop : base::StopFlag{};
    state.reset();
    asio::steady_timer wait(executor, retry);
    {
      using namespace asio::experimental::awaitable_operators;
      (void)co_await (wait.async_wait(base::as_tuple_task) || stop.wait());
    }
    if (stop.load()) co_return;
    state = weak.lock();
    if (!state) co_return;
  }
  if (state->transport) transport::set_port_in_use(*state->transport, state->options.port, false);
  auto endpoint = *built;
  const auto buffers = endpoint->socket_buffer_sizes();
  log(fmt::format("event=transfer_endpoint_ready port={} recv_buffer={} send_buffer={}", state->options.port, buffers.receive,
                  buffers.send));
  {
    std::lock_guard lock(state->mutex);
    state->endpoint = endpoint;
  }
  for (;;) {
    auto incoming = co_await endpoint->accept();
    if (!incoming) break;
    auto slot = admit_transfer_attempt(state, incoming->remote_ip());
    if (!slot) {
      log_refusal(*state, incoming->remote_address(), slot.error());
      incoming->refuse();
      continue;
    }
    // A strand of its own: the races inside (handshake or proofs against the limit) keep their
    // operations and cancellation handlers on one thread at a time.
    asio::co_spawn(asio::make_strand(state->executor), accept_transfer_connection(state, std::move(incoming), std::move(*slot)),
                   asio::detached);
  }
}

void spawn_transfer_endpoint_task(const TransferEndpointHandle& state) {
  asio::co_spawn(state->executor, transfer_endpoint_task(state), asio::detached);
}

}  // namespace danvelo::transfer
