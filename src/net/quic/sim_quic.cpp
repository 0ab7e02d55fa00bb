#include "net/quic/sim_quic.h"

#include <gnutls/crypto.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/async_sync.h"

namespace danvelo::net::quic {

using namespace std::chrono;

constexpr size_t kSimMaxDatagram = 1150;

struct SimEndpoint;
struct SimSide;

// Everything on one network shares one mutex; waits go through Notify.
struct SimNetworkState {
  std::mutex mu;
  const base::Clock* clock = &base::system_clock();
  std::map<uint16_t, std::weak_ptr<SimEndpoint>> endpoints;
  uint16_t next_port = 41000;
  std::mt19937 rng{12345};
  double loss = 0, reorder = 0, duplicate = 0;
  size_t stream_window = 256 * 1024;
  nanoseconds rtt{microseconds(200)};
  std::atomic<uint64_t> next_id{1u << 20};
  double roll() { return std::uniform_real_distribution<double>(0, 1)(rng); }
};

namespace {

// One direction of a stream.
struct Pipe {
  std::deque<uint8_t> data;
  bool fin = false;
  std::optional<uint64_t> reset;  // writer abandoned
  std::optional<uint64_t> stop;   // reader stopped
  bool reader_gone = false;
  base::Notify readable, writable;
};

}  // namespace

struct SimLink;

struct SimSide {
  std::weak_ptr<SimLink> link;
  bool client = false;
  std::string remote_text;
  std::map<int64_t, std::shared_ptr<Pipe>> in_bidi_pending, in_uni_pending;  // opened by the peer, not yet accepted
  std::deque<std::pair<std::shared_ptr<Pipe>, std::shared_ptr<Pipe>>> accept_bidi;  // (peer->us, us->peer)
  std::deque<std::shared_ptr<Pipe>> accept_uni;
  std::deque<Bytes> dgrams;
  size_t dgram_bytes = 0;
  std::optional<CloseInfo> close;
  uint64_t open_bidi = 0, open_uni = 0;  // our streams the peer still counts
  int64_t next_bidi = 0, next_uni = 0;
  TransportSettings settings;
  uint64_t id = 0;
  base::Notify changed;  // streams, datagrams, credit or close
};

struct SimLink {
  std::shared_ptr<SimNetworkState> net;
  SimSide side[2];  // 0 client, 1 server
  // Every stream pipe of the link, accepted or not, so that a close wakes their readers and
  // writers as a real connection's close fails every pending stream operation.
  std::vector<std::weak_ptr<Pipe>> pipes;
  Bytes secret = Bytes(32);
  base::Instant last_activity;
  bool established = false;
};

struct SimAttempt {
  std::shared_ptr<SimLink> link;
  std::string remote_text;
  std::string client_alpn;
  bool answered = false;
  std::optional<std::string> outcome;  // empty text: accepted
  base::Notify decided;
};

struct SimEndpoint : std::enable_shared_from_this<SimEndpoint> {
  std::shared_ptr<SimNetworkState> net;
  base::Executor ex;
  EndpointConfig cfg;
  uint16_t port = 0;
  bool closed = false;
  std::deque<std::shared_ptr<SimAttempt>> attempts;
  base::Notify accept_changed;
  std::vector<std::weak_ptr<SimLink>> links;
  std::unique_ptr<asio::steady_timer> idle_timer;
};

namespace {

std::string addr_text(uint16_t port) { return fmt::format("127.0.0.1:{}", port); }

// Both sides learn how the link ended; the first close wins. Caller holds the network mutex.
void close_link(SimLink& link, int closer, CloseInfo info) {
  if (link.side[closer].close) return;
  link.side[closer].close = info;
  auto& peer = link.side[1 - closer];
  if (!peer.close) {
    CloseInfo seen = info;
    if (info.kind != CloseInfo::Kind::IdleTimeout) seen.by_peer = true;
    if (info.kind == CloseInfo::Kind::EndpointClosed) seen = CloseInfo{CloseInfo::Kind::Application, true, 0, ""};
    peer.close = seen;
  }
  for (auto& s : link.side) s.changed.notify_all();
  for (auto& weak : link.pipes) {
    if (auto pipe = weak.lock()) {
      pipe->readable.notify_all();
      pipe->writable.notify_all();
    }
  }
}

class SimSendStream final : public SendStream {
 public:
  SimSendStream(std::shared_ptr<SimLink> l, int me, std::shared_ptr<Pipe> p, int64_t id)
      : link_(std::move(l)), me_(me), pipe_(std::move(p)), id_(id) {}
  ~SimSendStream() override {
    if (!done_) (void)finish();
  }
  int64_t id() const override { return id_; }
  Task<Status> write_all(std::span<const uint8_t> data) override {
    auto& net = *link_->net;
    size_t off = 0;
    while (off < data.size()) {
      auto waiter = pipe_->writable.subscribe();
      {
        std::lock_guard lk(net.mu);
        auto& side = link_->side[me_];
        if (side.close) co_return base::fail(close_info_text(*side.close));
        if (pipe_->stop) co_return base::fail(fmt::format("stream stopped by peer: {}", *pipe_->stop));
        if (done_) co_return base::fail("stream already finished");
        size_t room = net.stream_window > pipe_->data.size() ? net.stream_window - pipe_->data.size() : 0;
        if (room > 0) {
          size_t n = std::min(room, data.size() - off);
          pipe_->data.insert(pipe_->data.end(), data.begin() + static_cast<ptrdiff_t>(off),
                             data.begin() + static_cast<ptrdiff_t>(off + n));
          off += n;
          link_->last_activity = net.clock->now();
          pipe_->readable.notify_all();
          continue;
        }
      }
      bool woke = co_await waiter.wait();
      if (!woke) co_return base::fail("cancelled");
    }
    co_return base::ok();
  }
  Status finish() override {
    std::lock_guard lk(link_->net->mu);
    if (done_) return {};
    done_ = true;
    pipe_->fin = true;
    pipe_->readable.notify_all();
    return {};
  }
  void reset(uint64_t code) override {
    std::lock_guard lk(link_->net->mu);
    if (done_) return;
    done_ = true;
    pipe_->reset = code;
    pipe_->readable.notify_all();
  }

 private:
  std::shared_ptr<SimLink> link_;
  int me_;
  std::shared_ptr<Pipe> pipe_;
  int64_t id_;
  bool done_ = false;
};

class SimRecvStream final : public RecvStream {
 public:
  SimRecvStream(std::shared_ptr<SimLink> l, int me, std::shared_ptr<Pipe> p, int64_t id, bool uni)
      : link_(std::move(l)), me_(me), pipe_(std::move(p)), id_(id), uni_(uni) {}
  ~SimRecvStream() override {
    std::lock_guard lk(link_->net->mu);
    if (!pipe_->fin && !pipe_->reset && !pipe_->stop) pipe_->stop = 0;
    pipe_->writable.notify_all();
    give_back();
  }
  int64_t id() const override { return id_; }
  Task<Result<Bytes>> read_some(size_t max) override {
    auto& net = *link_->net;
    for (;;) {
      auto waiter = pipe_->readable.subscribe();
      {
        std::lock_guard lk(net.mu);
        if (!pipe_->data.empty()) {
          size_t n = std::min(max, pipe_->data.size());
          Bytes out(pipe_->data.begin(), pipe_->data.begin() + static_cast<ptrdiff_t>(n));
          pipe_->data.erase(pipe_->data.begin(), pipe_->data.begin() + static_cast<ptrdiff_t>(n));
          link_->last_activity = net.clock->now();
          pipe_->writable.notify_all();
          co_return out;
        }
        if (pipe_->reset) co_return base::fail(fmt::format("stream reset by peer: {}", *pipe_->reset));
        if (pipe_->fin) {
          give_back();
          co_return Bytes{};
        }
        if (pipe_->stop) co_return base::fail("stream stopped");
        auto& side = link_->side[me_];
        if (side.close) co_return base::fail(close_info_text(*side.close));
      }
      bool woke = co_await waiter.wait();
      if (!woke) co_return base::fail("cancelled");
    }
  }
  Task<Status> read_exact(std::span<uint8_t> out) override {
    size_t got = 0;
    while (got < out.size()) {
      auto part = co_await read_some(out.size() - got);
      if (!part) co_return base::fail(part.error());
      if (part->empty()) co_return base::fail(fmt::format("stream finished early after {} of {} bytes", got, out.size()));
      std::memcpy(out.data() + got, part->data(), part->size());
      got += part->size();
    }
    co_return base::ok();
  }
  void stop(uint64_t code) override {
    std::lock_guard lk(link_->net->mu);
    if (!pipe_->stop) pipe_->stop = code;
    pipe_->data.clear();
    pipe_->writable.notify_all();
    pipe_->readable.notify_all();
  }

 private:
  // The peer may open another stream once this one is read to its end or dropped.
  void give_back() {
    if (returned_) return;
    returned_ = true;
    auto& opener = link_->side[1 - me_];
    bool bidi = !uni_;
    if (bidi) {
      if (opener.open_bidi) --opener.open_bidi;
    } else if (opener.open_uni) {
      --opener.open_uni;
    }
    opener.changed.notify_all();
  }
  std::shared_ptr<SimLink> link_;
  int me_;
  std::shared_ptr<Pipe> pipe_;
  int64_t id_;
  bool uni_;
  bool returned_ = false;
};

class SimConnection final : public Connection {
 public:
  SimConnection(std::shared_ptr<SimLink> l, int me) : link_(std::move(l)), me_(me) {}
  ~SimConnection() override { close(0, ""); }

  Task<Result<BiStream>> open_bi() override {
    auto r = co_await open(true);
    if (!r) co_return base::fail(r.error());
    co_return std::move(*r);
  }
  Task<Result<std::unique_ptr<SendStream>>> open_uni() override {
    auto r = co_await open(false);
    if (!r) co_return base::fail(r.error());
    co_return std::move(r->send);
  }
  Task<Result<BiStream>> accept_bi() override {
    auto& net = *link_->net;
    for (;;) {
      auto waiter = side().changed.subscribe();
      {
        std::lock_guard lk(net.mu);
        if (!side().accept_bidi.empty()) {
          auto [in, out] = side().accept_bidi.front();
          side().accept_bidi.pop_front();
          int64_t id = next_accept_bidi_;
          next_accept_bidi_ += 4;
          co_return BiStream{std::make_unique<SimSendStream>(link_, me_, out, id),
                             std::make_unique<SimRecvStream>(link_, me_, in, id, false)};
        }
        if (side().close) co_return base::fail(close_info_text(*side().close));
      }
      bool woke = co_await waiter.wait();
      if (!woke) co_return base::fail("cancelled");
    }
  }
  Task<Result<std::unique_ptr<RecvStream>>> accept_uni() override {
    auto& net = *link_->net;
    for (;;) {
      auto waiter = side().changed.subscribe();
      {
        std::lock_guard lk(net.mu);
        if (!side().accept_uni.empty()) {
          auto in = side().accept_uni.front();
          side().accept_uni.pop_front();
          int64_t id = next_accept_uni_;
          next_accept_uni_ += 4;
          co_return std::unique_ptr<RecvStream>(std::make_unique<SimRecvStream>(link_, me_, in, id, true));
        }
        if (side().close) co_return base::fail(close_info_text(*side().close));
      }
      bool woke = co_await waiter.wait();
      if (!woke) co_return base::fail("cancelled");
    }
  }
  std::expected<void, DatagramError> send_datagram(std::span<const uint8_t> data) override {
    auto& net = *link_->net;
    std::lock_guard lk(net.mu);
    if (side().close) return std::unexpected(DatagramError::ConnectionLost);
    auto& peer = link_->side[1 - me_];
    if (peer.settings.datagram_receive_buffer == 0) return std::unexpected(DatagramError::Unsupported);
    if (data.size() > kSimMaxDatagram) return std::unexpected(DatagramError::TooLarge);
    link_->last_activity = net.clock->now();
    if (net.roll() < net.loss) return {};
    int copies = net.roll() < net.duplicate ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      Bytes d(data.begin(), data.end());
      peer.dgram_bytes += d.size();
      if (!peer.dgrams.empty() && net.roll() < net.reorder) {
        peer.dgrams.insert(peer.dgrams.end() - 1, std::move(d));
      } else {
        peer.dgrams.push_back(std::move(d));
      }
      while (peer.dgram_bytes > peer.settings.datagram_receive_buffer && !peer.dgrams.empty()) {
        peer.dgram_bytes -= peer.dgrams.front().size();
        peer.dgrams.pop_front();
      }
    }
    peer.changed.notify_all();
    return {};
  }
  Task<Result<Bytes>> read_datagram() override {
    auto& net = *link_->net;
    for (;;) {
      auto waiter = side().changed.subscribe();
      {
        std::lock_guard lk(net.mu);
        if (!side().dgrams.empty()) {
          Bytes d = std::move(side().dgrams.front());
          side().dgrams.pop_front();
          side().dgram_bytes -= d.size();
          co_return d;
        }
        if (side().close) co_return base::fail(close_info_text(*side().close));
      }
      bool woke = co_await waiter.wait();
      if (!woke) co_return base::fail("cancelled");
    }
  }
  size_t max_datagram_size() const override {
    std::lock_guard lk(link_->net->mu);
    return link_->side[1 - me_].settings.datagram_receive_buffer > 0 ? kSimMaxDatagram : 0;
  }
  void close(uint64_t code, std::string_view reason) override {
    std::lock_guard lk(link_->net->mu);
    close_link(*link_, me_, CloseInfo{CloseInfo::Kind::Application, false, code, std::string(reason)});
  }
  Task<CloseInfo> closed() override {
    for (;;) {
      auto waiter = side().changed.subscribe();
      {
        std::lock_guard lk(link_->net->mu);
        if (side().close) co_return *side().close;
      }
      bool woke = co_await waiter.wait();
      if (!woke) co_return CloseInfo{CloseInfo::Kind::Application, false, 0, "cancelled"};
    }
  }
  std::optional<CloseInfo> close_info() const override {
    std::lock_guard lk(link_->net->mu);
    return link_->side[me_].close;
  }
  Result<Bytes> export_keying_material(std::string_view label, std::span<const uint8_t> context, size_t length) const override {
    if (close_info()) return base::fail(close_info_text(*close_info()));
    Bytes out;
    for (uint8_t counter = 0; out.size() < length; ++counter) {
      Bytes input(link_->secret);
      input.insert(input.end(), label.begin(), label.end());
      input.push_back(0);
      input.insert(input.end(), context.begin(), context.end());
      input.push_back(counter);
      uint8_t digest[32];
      gnutls_hash_fast(GNUTLS_DIG_SHA256, input.data(), input.size(), digest);
      out.insert(out.end(), digest, digest + 32);
    }
    out.resize(length);
    return out;
  }
  std::chrono::nanoseconds rtt() const override { return link_->net->rtt; }
  uint64_t stable_id() const override { return link_->side[me_].id; }
  std::string remote_address() const override { return link_->side[me_].remote_text; }

 private:
  SimSide& side() const { return link_->side[me_]; }

  Task<Result<BiStream>> open(bool bidi) {
    auto& net = *link_->net;
    for (;;) {
      auto waiter = side().changed.subscribe();
      {
        std::lock_guard lk(net.mu);
        if (side().close) co_return base::fail(close_info_text(*side().close));
        auto& peer = link_->side[1 - me_];
        uint64_t& used = bidi ? side().open_bidi : side().open_uni;
        uint64_t limit = bidi ? peer.settings.max_bidi_streams : peer.settings.max_uni_streams;
        if (used < limit) {
          ++used;
          int64_t& next = bidi ? side().next_bidi : side().next_uni;
          int64_t id = next * 4 + (side().client ? 0 : 1) + (bidi ? 0 : 2);
          ++next;
          auto out = std::make_shared<Pipe>();
          std::erase_if(link_->pipes, [](const auto& w) { return w.expired(); });
          link_->pipes.push_back(out);
          BiStream s;
          s.send = std::make_unique<SimSendStream>(link_, me_, out, id);
          if (bidi) {
            auto in = std::make_shared<Pipe>();
            link_->pipes.push_back(in);
            peer.accept_bidi.emplace_back(out, in);
            s.recv = std::make_unique<SimRecvStream>(link_, me_, in, id, false);
          } else {
            peer.accept_uni.push_back(out);
          }
          peer.changed.notify_all();
          co_return s;
        }
      }
      bool woke = co_await waiter.wait();
      if (!woke) co_return base::fail("cancelled");
    }
  }

  std::shared_ptr<SimLink> link_;
  int me_;
  int64_t next_accept_bidi_ = 0, next_accept_uni_ = 2;
};

class SimIncoming final : public Incoming {
 public:
  SimIncoming(std::shared_ptr<SimEndpoint> ep, std::shared_ptr<SimAttempt> a) : ep_(std::move(ep)), a_(std::move(a)) {}
  ~SimIncoming() override {
    std::lock_guard lk(ep_->net->mu);
    if (!a_->answered) {
      a_->answered = true;  // dropped: the dialler hears nothing and times out
    }
  }
  std::string remote_address() const override { return a_->remote_text; }
  std::string remote_ip() const override { return "127.0.0.1"; }
  Task<Result<std::shared_ptr<Connection>>> accept() override {
    std::lock_guard lk(ep_->net->mu);
    if (a_->answered) co_return base::fail("connection attempt already answered");
    a_->answered = true;
    if (ep_->closed) co_return base::fail("endpoint closed");
    if (a_->client_alpn != ep_->cfg.alpn) {
      a_->outcome = "closed by peer: transport error 0x178";
      a_->decided.notify_all();
      co_return base::fail("handshake failed: no application protocol");
    }
    auto& link = *a_->link;
    link.side[1].settings = ep_->cfg.transport;
    link.side[1].remote_text = a_->remote_text;
    link.side[1].id = ep_->net->next_id++;
    link.established = true;
    link.last_activity = ep_->net->clock->now();
    ep_->links.push_back(a_->link);
    a_->outcome = "";
    a_->decided.notify_all();
    co_return std::shared_ptr<Connection>(std::make_shared<SimConnection>(a_->link, 1));
  }
  void refuse() override {
    std::lock_guard lk(ep_->net->mu);
    if (a_->answered) return;
    a_->answered = true;
    a_->outcome = fmt::format("closed by peer: transport error {:#x}", kConnectionRefused);
    a_->decided.notify_all();
  }

 private:
  std::shared_ptr<SimEndpoint> ep_;
  std::shared_ptr<SimAttempt> a_;
};

Task<void> idle_watch(std::weak_ptr<SimEndpoint> weak) {
  for (;;) {
    asio::steady_timer t(co_await asio::this_coro::executor, 25ms);
    co_await t.async_wait(base::as_tuple_task);
    auto ep = weak.lock();
    if (!ep) co_return;
    std::lock_guard lk(ep->net->mu);
    if (ep->closed) co_return;
    auto now = ep->net->clock->now();
    for (auto& w : ep->links) {
      auto link = w.lock();
      if (!link || link->side[0].close) continue;
      auto& a = link->side[0].settings;
      auto& b = link->side[1].settings;
      bool kept = (a.keep_alive.count() > 0 && a.keep_alive < a.idle_timeout) ||
                  (b.keep_alive.count() > 0 && b.keep_alive < b.idle_timeout);
      auto idle = std::min(a.idle_timeout, b.idle_timeout);
      if (!kept && now - link->last_activity > idle) close_link(*link, 0, CloseInfo{CloseInfo::Kind::IdleTimeout, false, 0, ""});
    }
    std::erase_if(ep->links, [](auto& w) { return w.expired(); });
  }
}

class SimEndpointHandle final : public Endpoint {
 public:
  explicit SimEndpointHandle(std::shared_ptr<SimEndpoint> e) : e_(std::move(e)) {}
  ~SimEndpointHandle() override { close(); }

  Task<std::unique_ptr<Incoming>> accept() override {
    for (;;) {
      auto waiter = e_->accept_changed.subscribe();
      {
        std::lock_guard lk(e_->net->mu);
        while (!e_->attempts.empty()) {
          auto a = e_->attempts.front();
          e_->attempts.pop_front();
          if (!a->answered) co_return std::unique_ptr<Incoming>(std::make_unique<SimIncoming>(e_, a));
        }
        if (e_->closed) co_return nullptr;
      }
      bool woke = co_await waiter.wait();
      if (!woke) co_return nullptr;
    }
  }

  Task<Result<std::shared_ptr<Connection>>> connect(std::string address, std::string name) override {
    // The wait below races two operations: they and their cancellation stay on one strand.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await base::run_on(strand, connect_here(std::move(address), std::move(name)));
  }

  Task<Result<std::shared_ptr<Connection>>> connect_here(std::string address, std::string) {
    auto parsed = parse_socket_address(address);
    if (!parsed) co_return base::fail(parsed.error());
    auto a = std::make_shared<SimAttempt>();
    base::Instant deadline;
    {
      std::lock_guard lk(e_->net->mu);
      if (e_->closed) co_return base::fail("endpoint closed");
      auto it = e_->net->endpoints.find(parsed->second);
      std::shared_ptr<SimEndpoint> server = it == e_->net->endpoints.end() ? nullptr : it->second.lock();
      deadline = e_->net->clock->now() + e_->cfg.transport.idle_timeout;
      a->link = std::make_shared<SimLink>();
      a->link->net = e_->net;
      (void)gnutls_rnd(GNUTLS_RND_RANDOM, a->link->secret.data(), a->link->secret.size());
      auto& me = a->link->side[0];
      me.client = true;
      me.settings = e_->cfg.transport;
      me.remote_text = addr_text(parsed->second);
      me.id = e_->net->next_id++;
      a->remote_text = addr_text(e_->port);
      a->client_alpn = e_->cfg.alpn;
      if (server && !server->closed) {
        server->attempts.push_back(a);
        server->accept_changed.notify_all();
      }
    }
    for (;;) {
      auto waiter = a->decided.subscribe();
      {
        std::lock_guard lk(e_->net->mu);
        if (a->outcome) {
          if (!a->outcome->empty()) co_return base::fail(*a->outcome);
          e_->links.push_back(a->link);
          co_return std::shared_ptr<Connection>(std::make_shared<SimConnection>(a->link, 0));
        }
        if (e_->net->clock->now() >= deadline) co_return base::fail("timed out");
      }
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer t(co_await asio::this_coro::executor, 25ms);
      auto r = co_await (waiter.wait() || t.async_wait(base::as_tuple_task));
      if (r.index() == 0 && !std::get<0>(r)) co_return base::fail("cancelled");
    }
  }

  void close() override {
    std::lock_guard lk(e_->net->mu);
    if (e_->closed) return;
    e_->closed = true;
    for (auto& w : e_->links) {
      if (auto link = w.lock()) {
        // This endpoint's side is the one the other side sees as its remote.
        int me = link->side[0].remote_text == addr_text(e_->port) ? 1 : 0;
        close_link(*link, me, CloseInfo{CloseInfo::Kind::EndpointClosed, false, 0, ""});
      }
    }
    for (auto& a : e_->attempts) a->answered = true;
    e_->attempts.clear();
    e_->accept_changed.notify_all();
    e_->net->endpoints.erase(e_->port);
  }
  uint16_t local_port() const override { return e_->port; }

 private:
  std::shared_ptr<SimEndpoint> e_;
};

}  // namespace

SimNetwork::SimNetwork(const base::Clock* clock) : state_(std::make_shared<SimNetworkState>()) {
  if (clock) state_->clock = clock;
}
SimNetwork::~SimNetwork() = default;

std::shared_ptr<SimNetwork> SimNetwork::shared() {
  static auto net = std::make_shared<SimNetwork>();
  return net;
}

void SimNetwork::set_datagram_loss(double p) {
  std::lock_guard lk(state_->mu);
  state_->loss = p;
}
void SimNetwork::set_datagram_reordering(double p) {
  std::lock_guard lk(state_->mu);
  state_->reorder = p;
}
void SimNetwork::set_datagram_duplication(double p) {
  std::lock_guard lk(state_->mu);
  state_->duplicate = p;
}
void SimNetwork::set_stream_window(size_t bytes) {
  std::lock_guard lk(state_->mu);
  state_->stream_window = std::max<size_t>(bytes, 1);
}
void SimNetwork::set_rtt(std::chrono::nanoseconds rtt) {
  std::lock_guard lk(state_->mu);
  state_->rtt = rtt;
}
void SimNetwork::set_seed(uint32_t seed) {
  std::lock_guard lk(state_->mu);
  state_->rng.seed(seed);
}
const base::Clock& SimNetwork::clock() const { return *state_->clock; }

std::expected<std::shared_ptr<Endpoint>, EndpointError> sim_endpoint(const base::Executor& ex, const EndpointConfig& config,
                                                                     std::shared_ptr<SimNetwork> network) {
  auto net = network->state();
  auto e = std::make_shared<SimEndpoint>();
  e->net = net;
  e->ex = ex;
  e->cfg = config;
  {
    std::lock_guard lk(net->mu);
    uint16_t port = config.port;
    if (port == 0) {
      do {
        port = net->next_port++;
        if (net->next_port == 0) net->next_port = 41000;
      } while (net->endpoints.count(port) && !net->endpoints[port].expired());
    } else if (auto it = net->endpoints.find(port); it != net->endpoints.end() && !it->second.expired()) {
      return std::unexpected(EndpointError{EndpointError::Stage::Bind, "Address already in use (os error 98)", EADDRINUSE});
    }
    e->port = port;
    net->endpoints[port] = e;
  }
  asio::co_spawn(ex, idle_watch(e), asio::detached);
  return std::make_shared<SimEndpointHandle>(std::move(e));
}

}  // namespace danvelo::net::quic
