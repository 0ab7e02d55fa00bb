// The ngtcp2 endpoint: one UDP socket serving both roles, the connection-id map, version
// negotiation, address validation by Retry, connection attempts held before their handshake, and
// the public handles. An Initial without a token is answered with a Retry and leaves no state; only
// an Initial whose token this endpoint issued to that very address becomes an attempt. A refused
// attempt's connection id is kept as long as its token could still be good, so a retransmission
// of its Initial gets the same close instead of becoming a second attempt.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <gnutls/crypto.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <unordered_map>

#include <ngtcp2/ngtcp2_crypto.h>

#include "net/quic/quic_connection.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace danvelo::net::quic {
namespace {

constexpr size_t kMaxPendingAttempts = 64;
constexpr size_t kMaxAttemptPackets = 8;
constexpr size_t kTokenSecretLength = 32;
constexpr ngtcp2_duration kRetryTokenLifetime = 10 * NGTCP2_SECONDS;
constexpr size_t kMaxRefusals = 1024;  // beyond this the oldest refusal is forgotten early

ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

std::string_view cid_key(const uint8_t* p, size_t n) { return std::string_view(reinterpret_cast<const char*>(p), n); }

// Maps by connection id, looked up by a view of the packet's bytes: a packet costs no allocation.
struct CidHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};
template <class V>
using CidMap = std::unordered_map<std::string, V, CidHash, std::equal_to<>>;

struct Attempt {
  ngtcp2_pkt_hd hd{};
  ngtcp2_cid original_dcid{};  // the client's first choice, carried by the Retry token
  Bytes token;
  ngtcp2_sockaddr_union local{}, remote{};
  socklen_t local_len = 0, remote_len = 0;
  std::vector<Bytes> packets;
  std::string key;
  std::string source;     // the remote IP address
  uint8_t standing = 1;   // as the endpoint's configuration ranks the source
  uint64_t order = 0;     // grows with every held attempt
  bool answered = false;
};

// The answer a refused attempt got, given again to a repeat of its Initial from the same address.
struct Refusal {
  Bytes close;
  ngtcp2_sockaddr_union local{}, remote{};
  socklen_t local_len = 0, remote_len = 0;
  ngtcp2_tstamp until = 0;
};

class EndpointImpl;

class ConnectionHandle final : public Connection {
 public:
  explicit ConnectionHandle(std::shared_ptr<ConnImpl> c) : c_(std::move(c)) {}
  ~ConnectionHandle() override { c_->close(0, ""); }

  Task<Result<BiStream>> open_bi() override {
    auto st = co_await run_on_strand(c_->strand(), c_->open_stream(true));
    if (!st) co_return base::fail(st.error());
    co_return BiStream{make_send_stream(c_, *st), make_recv_stream(c_, *st)};
  }
  Task<Result<std::unique_ptr<SendStream>>> open_uni() override {
    auto st = co_await run_on_strand(c_->strand(), c_->open_stream(false));
    if (!st) co_return base::fail(st.error());
    co_return make_send_stream(c_, *st);
  }
  Task<Result<BiStream>> accept_bi() override {
    auto st = co_await run_on_strand(c_->strand(), c_->accept_stream(true));
    if (!st) co_return base::fail(st.error());
    co_return BiStream{make_send_stream(c_, *st), make_recv_stream(c_, *st)};
  }
  Task<Result<std::unique_ptr<RecvStream>>> accept_uni() override {
    auto st = co_await run_on_strand(c_->strand(), c_->accept_stream(false));
    if (!st) co_return base::fail(st.error());
    co_return make_recv_stream(c_, *st);
  }
  std::expected<void, DatagramError> send_datagram(std::span<const uint8_t> data) override { return c_->send_datagram(data); }
  Task<Result<Bytes>> read_datagram() override {
    co_return co_await run_on_strand(c_->strand(), c_->read_datagram());
  }
  size_t max_datagram_size() const override { return c_->max_datagram_size(); }
  void close(uint64_t code, std::string_view reason) override { c_->close(code, std::string(reason)); }
  Task<CloseInfo> closed() override { co_return co_await run_on_strand(c_->strand(), c_->wait_closed()); }
  Task<void> sent_data_acknowledged() override {
    (void)co_await run_on_strand(c_->strand(), c_->wait_all_acknowledged());
  }
  std::optional<CloseInfo> close_info() const override { return c_->close_info(); }
  Result<Bytes> export_keying_material(std::string_view label, std::span<const uint8_t> context, size_t length) const override {
    return c_->export_keying_material(label, context, length);
  }
  std::chrono::nanoseconds rtt() const override { return c_->rtt(); }
  uint64_t stable_id() const override { return c_->stable_id(); }
  std::string remote_address() const override { return c_->remote_text(); }
  std::optional<base::Executor> home_executor() const override { return base::Executor(c_->strand()); }
  void open_receive_window() override { c_->open_receive_window(); }

 private:
  std::shared_ptr<ConnImpl> c_;
};

class EndpointImpl final : public ConnectionHost, public std::enable_shared_from_this<EndpointImpl> {
 public:
  EndpointImpl(const base::Executor& ex, EndpointConfig cfg)
      : strand_(make_loop_strand(ex)), socket_(strand_), cfg_(std::move(cfg)), accept_sig_(strand_), writable_timer_(strand_) {}

  std::expected<void, EndpointError> open() {
    using S = EndpointError::Stage;
    auto server = TlsCredentials::self_signed(cfg_.certificate_name);
    if (!server) return std::unexpected(EndpointError{S::Certificate, server.error()});
    server_creds_ = *server;
    auto client = TlsCredentials::client();
    if (!client) return std::unexpected(EndpointError{S::ClientTls, client.error()});
    client_creds_ = *client;
    if (gnutls_rnd(GNUTLS_RND_KEY, token_secret_.data(), token_secret_.size()) != 0)
      return std::unexpected(EndpointError{S::Endpoint, "no random source for the token key"});

    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(EndpointError{S::Socket, base::errno_text(errno)});
    int buf = cfg_.socket_buffer_bytes;
    if (!cfg_.force_socket_buffers || setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0)
      (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    if (!cfg_.force_socket_buffers || setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf) != 0)
      (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    socklen_t optlen = sizeof buffers_.receive;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffers_.receive, &optlen) != 0) buffers_.receive = 0;
    optlen = sizeof buffers_.send;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffers_.send, &optlen) != 0) buffers_.send = 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(cfg_.port);
    if (inet_pton(AF_INET, cfg_.bind_address.c_str(), &addr.sin_addr) != 1) {
      ::close(fd);
      return std::unexpected(EndpointError{S::Bind, "invalid bind address"});
    }
    wildcard_ = addr.sin_addr.s_addr == htonl(INADDR_ANY);
    if (wildcard_) {
      int on = 1;
      (void)setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    }
    int pmtud = IP_PMTUDISC_PROBE;
    (void)setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtud, sizeof pmtud);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      int e = errno;
      ::close(fd);
      return std::unexpected(EndpointError{S::Bind, base::errno_text(e), e});
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    bound_ = addr;
    int seg = 0;
    socklen_t seglen = sizeof seg;
    gso_ = getsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, &seglen) == 0;
    int on = 1;
    gro_ = setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
    asio::error_code ec;
    socket_.assign(asio::ip::udp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return std::unexpected(EndpointError{S::Endpoint, ec.message()});
    }
    fd_ = fd;
    return {};
  }

  void start() {
    asio::co_spawn(strand_, [self = shared_from_this()]() -> Task<void> { co_await self->recv_loop(); }, asio::detached);
  }

  uint16_t port() const { return ntohs(bound_.sin_port); }
  SocketBufferSizes buffers() const { return buffers_; }

  // ConnectionHost
  const Strand& strand() const override { return strand_; }

  bool send_packets(const ngtcp2_path& path, const uint8_t* data, size_t len, size_t segment) override {
    if (fd_ < 0) return true;
    iovec iov{const_cast<uint8_t*>(data), len};
    msghdr msg{};
    msg.msg_name = path.remote.addr;
    msg.msg_namelen = path.remote.addrlen;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(uint16_t))] = {};
    size_t control_len = 0;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    if (wildcard_ && path.local.addr->sa_family == AF_INET) {
      cm->cmsg_level = IPPROTO_IP;
      cm->cmsg_type = IP_PKTINFO;
      cm->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo pi{};
      pi.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(path.local.addr)->sin_addr;
      std::memcpy(CMSG_DATA(cm), &pi, sizeof pi);
      control_len += CMSG_SPACE(sizeof(in_pktinfo));
      cm = CMSG_NXTHDR(&msg, cm);
    }
    bool segmented = segment > 0 && len > segment;
    if (segmented && gso_) {
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      uint16_t s = static_cast<uint16_t>(segment);
      std::memcpy(CMSG_DATA(cm), &s, sizeof s);
      control_len += CMSG_SPACE(sizeof(uint16_t));
    } else if (segmented) {
      // No segmentation offload: one send per packet.
      for (size_t off = 0; off < len; off += segment) {
        size_t n = std::min(segment, len - off);
        if (!send_packets(path, data + off, n, 0)) return off == 0 ? false : true;
      }
      return true;
    }
    msg.msg_controllen = control_len;
    if (control_len == 0) msg.msg_control = nullptr;
    for (;;) {
      ssize_t n = ::sendmsg(fd_, &msg, 0);
      if (n >= 0) return true;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      if (errno == EIO && segmented && gso_) {
        gso_ = false;
        return send_packets(path, data, len, segment);
      }
      return true;  // other failures count as loss
    }
  }

  void wait_writable(std::shared_ptr<ConnImpl> conn) override {
    writable_waiters_.push_back(std::move(conn));
    if (waiting_writable_) return;
    waiting_writable_ = true;
    socket_.async_wait(asio::ip::udp::socket::wait_write, [self = shared_from_this()](const asio::error_code&) {
      self->waiting_writable_ = false;
      auto waiters = std::move(self->writable_waiters_);
      self->writable_waiters_.clear();
      for (auto& c : waiters) c->flush();
    });
  }

  void add_cid(const ngtcp2_cid& cid, const std::shared_ptr<ConnImpl>& conn) override {
    conns_by_cid_.insert_or_assign(std::string(cid_key(cid.data, cid.datalen)), conn);
  }
  void remove_cid(const ngtcp2_cid& cid) override {
    if (auto it = conns_by_cid_.find(cid_key(cid.data, cid.datalen)); it != conns_by_cid_.end()) conns_by_cid_.erase(it);
  }
  void connection_gone(ConnImpl* conn) override {
    std::erase_if(conns_by_cid_, [conn](const auto& kv) { return kv.second.get() == conn; });
    std::erase_if(conns_, [conn](const auto& c) { return c.get() == conn; });
  }

  // ---- operations on the strand ----

  Task<std::unique_ptr<Incoming>> accept();
  Task<Result<std::shared_ptr<Connection>>> connect(std::string address, std::string server_name);
  Task<Result<std::shared_ptr<Connection>>> accept_attempt(std::shared_ptr<Attempt> a);
  void refuse_attempt(const std::shared_ptr<Attempt>& a) {
    if (a->answered) return;
    a->answered = true;
    attempts_.erase(a->key);
    uint8_t buf[1500];
    auto n = ngtcp2_crypto_write_connection_close(buf, sizeof buf, a->hd.version, &a->hd.scid, &a->hd.dcid,
                                                  kConnectionRefused, nullptr, 0);
    if (n <= 0) return;
    const ngtcp2_tstamp now = now_ns();
    Refusal r{Bytes(buf, buf + n), a->local, a->remote, a->local_len, a->remote_len, now + kRetryTokenLifetime};
    send_refusal(r);
    if (closed_) return;
    forget_refusals(now, kMaxRefusals - 1);
    if (refusals_.insert_or_assign(a->key, std::move(r)).second) refusal_order_.push_back(a->key);
  }
  void drop_attempt(const std::shared_ptr<Attempt>& a) {
    if (a->answered) return;
    a->answered = true;
    attempts_.erase(a->key);
  }
  // The held attempts are at their limit: drops the oldest of the lowest standing when it stands
  // below `standing` or churned (0), so churning sources never keep a newcomer out.
  bool make_room(uint8_t standing) {
    std::shared_ptr<Attempt> victim;
    for (const auto& [key, a] : attempts_)
      if (!victim || a->standing < victim->standing || (a->standing == victim->standing && a->order < victim->order)) victim = a;
    if (!victim || (victim->standing >= standing && victim->standing != 0)) return false;
    const std::string source = victim->source;
    drop_attempt(victim);
    if (cfg_.on_attempt_dropped) cfg_.on_attempt_dropped(source, true);
    return true;
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    for (auto& c : std::vector<std::shared_ptr<ConnImpl>>(conns_)) {
      c->close_as(CloseInfo{CloseInfo::Kind::EndpointClosed, false, 0, ""});
    }
    attempts_.clear();
    refusals_.clear();
    refusal_order_.clear();
    accept_queue_.clear();
    accept_sig_.notify_all();
    asio::post(strand_, [self = shared_from_this()] {
      asio::error_code ec;
      self->socket_.close(ec);
      self->fd_ = -1;
      self->conns_.clear();
      self->conns_by_cid_.clear();
    });
  }

 private:
  Task<void> recv_loop();
  void on_datagram(const uint8_t* data, size_t len, const sockaddr_in& local, const sockaddr_in& remote,
                   std::vector<std::shared_ptr<ConnImpl>>& touched);
  // Answers an Initial without a token: a Retry whose token binds the client's address.
  void send_retry(const ngtcp2_pkt_hd& hd, const ngtcp2_path& path);
  // The client's original connection id when `hd` carries a live Retry token of ours for `remote`.
  std::optional<ngtcp2_cid> verify_retry_token(const ngtcp2_pkt_hd& hd, const sockaddr_in& remote) const;
  void send_refusal(const Refusal& r) {
    ngtcp2_path path{{const_cast<sockaddr*>(&r.local.sa), r.local_len}, {const_cast<sockaddr*>(&r.remote.sa), r.remote_len},
                     nullptr};
    send_packets(path, r.close.data(), r.close.size(), 0);
  }
  // Forgets the refusals that ended by `now`, then the oldest until at most `keep` are left.
  void forget_refusals(ngtcp2_tstamp now, size_t keep) {
    while (!refusal_order_.empty()) {
      auto it = refusals_.find(refusal_order_.front());
      if (it != refusals_.end()) {
        if (refusals_.size() <= keep && it->second.until > now) break;
        refusals_.erase(it);
      }
      refusal_order_.pop_front();
    }
  }

  Strand strand_;
  asio::ip::udp::socket socket_;
  EndpointConfig cfg_;
  int fd_ = -1;
  bool wildcard_ = false;
  bool gso_ = false;
  bool gro_ = false;  // the kernel may hand over several packets of one size at once
  sockaddr_in bound_{};
  SocketBufferSizes buffers_{};
  bool closed_ = false;
  std::shared_ptr<TlsCredentials> server_creds_, client_creds_;
  std::array<uint8_t, kTokenSecretLength> token_secret_{};
  CidMap<std::shared_ptr<ConnImpl>> conns_by_cid_;
  std::vector<std::shared_ptr<ConnImpl>> conns_;
  CidMap<std::shared_ptr<Attempt>> attempts_;
  CidMap<Refusal> refusals_;
  // Handshakes of connect() under way that have heard nothing from their peer yet, with its IPv4.
  std::unordered_map<const ConnImpl*, in_addr_t> dialling_;
  std::deque<std::string> refusal_order_;              // their ids, oldest (first to end) first
  std::deque<std::shared_ptr<Attempt>> accept_queue_;
  uint64_t attempt_order_ = 0;
  base::StrandSignal accept_sig_;
  std::vector<std::shared_ptr<ConnImpl>> writable_waiters_;
  bool waiting_writable_ = false;
  asio::steady_timer writable_timer_;
};

class IncomingImpl final : public Incoming {
 public:
  IncomingImpl(std::shared_ptr<EndpointImpl> ep, std::shared_ptr<Attempt> a) : ep_(std::move(ep)), a_(std::move(a)) {
    remote_ = sockaddr_text(&a_->remote.sa);
    remote_ip_ = remote_.substr(0, remote_.rfind(':'));
  }
  ~IncomingImpl() override {
    asio::dispatch(ep_->strand(), [ep = ep_, a = a_] { ep->drop_attempt(a); });
  }
  std::string remote_address() const override { return remote_; }
  std::string remote_ip() const override { return remote_ip_; }
  Task<Result<std::shared_ptr<Connection>>> accept() override {
    co_return co_await base::run_on(ep_->strand(), ep_->accept_attempt(a_));
  }
  void refuse() override {
    asio::dispatch(ep_->strand(), [ep = ep_, a = a_] { ep->refuse_attempt(a); });
  }

 private:
  std::shared_ptr<EndpointImpl> ep_;
  std::shared_ptr<Attempt> a_;
  std::string remote_, remote_ip_;
};

Task<void> EndpointImpl::recv_loop() {
  // Several messages a call, each large enough for a coalesced (GRO) run of packets.
  constexpr size_t kBatch = 8;
  constexpr size_t kMsgBytes = 65536;
  constexpr size_t kPacketsPerFlush = 64;  // packets read between two write passes
  constexpr size_t kControlBytes = CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(int));
  std::vector<uint8_t> buf(kBatch * kMsgBytes);
  std::array<sockaddr_in, kBatch> remotes{};
  std::array<iovec, kBatch> iovs{};
  alignas(cmsghdr) std::array<std::array<uint8_t, kControlBytes>, kBatch> controls{};
  std::array<mmsghdr, kBatch> msgs{};
  std::vector<std::shared_ptr<ConnImpl>> touched;
  for (;;) {
    auto [ec] = co_await socket_.async_wait(asio::ip::udp::socket::wait_read, base::as_tuple_task);
    if (ec || closed_ || fd_ < 0) co_return;
    size_t since_flush = 0;
    bool flushed = false;  // in the current batch
    for (;;) {
      for (size_t i = 0; i < kBatch; ++i) {
        iovs[i] = iovec{buf.data() + i * kMsgBytes, kMsgBytes};
        msghdr& m = msgs[i].msg_hdr;
        m = msghdr{};
        m.msg_name = &remotes[i];
        m.msg_namelen = sizeof(sockaddr_in);
        m.msg_iov = &iovs[i];
        m.msg_iovlen = 1;
        m.msg_control = controls[i].data();
        m.msg_controllen = kControlBytes;
      }
      int got = ::recvmmsg(fd_, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (got < 0) {
        if (errno == EINTR) continue;
        break;  // drained: wait for the next readiness
      }
      for (size_t i = 0; i < static_cast<size_t>(got); ++i) {
        msghdr& msg = msgs[i].msg_hdr;
        const sockaddr_in& remote = remotes[i];
        const size_t n = msgs[i].msg_len;
        const uint8_t* data = buf.data() + i * kMsgBytes;
        if (msg.msg_namelen != sizeof(sockaddr_in) || remote.sin_family != AF_INET || n == 0) continue;
        sockaddr_in local = bound_;
        size_t segment = n;
        for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
          if (wildcard_ && cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
            in_pktinfo pi;
            std::memcpy(&pi, CMSG_DATA(cm), sizeof pi);
            local.sin_addr = pi.ipi_addr;
          } else if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
            int gso = 0;
            std::memcpy(&gso, CMSG_DATA(cm), sizeof gso);
            if (gso > 0) segment = static_cast<size_t>(gso);
          }
        }
        for (size_t off = 0; off < n; off += segment) {
          on_datagram(data + off, std::min(segment, n - off), local, remote, touched);
          ++since_flush;
        }
        if (since_flush >= kPacketsPerFlush) {
          // Acknowledge what came so far, also within a batch: a receiver behind its queue would
          // otherwise hold its acknowledgements for a whole batch of coalesced runs (hundreds of
          // packets) while the sender waits for them.
          for (auto& c : touched) c->flush();
          touched.clear();
          since_flush = 0;
          flushed = true;
        }
      }
      // A short batch means the queue was empty: readiness reports what comes next.
      if (static_cast<size_t>(got) < kBatch) break;
      if (std::exchange(flushed, false)) {
        // Let other work on the strand run.
        co_await asio::post(strand_, asio::use_awaitable);
        if (closed_ || fd_ < 0) co_return;
      }
    }
    for (auto& c : touched) c->flush();
    touched.clear();
  }
}

void EndpointImpl::on_datagram(const uint8_t* data, size_t len, const sockaddr_in& local, const sockaddr_in& remote,
                               std::vector<std::shared_ptr<ConnImpl>>& touched) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLength);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    uint8_t out[1500];
    uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    uint8_t unused = 0;
    (void)gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
    auto n = ngtcp2_pkt_write_version_negotiation(out, sizeof out, unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
    if (n > 0) {
      ngtcp2_path path{{const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&local)), sizeof local},
                       {const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&remote)), sizeof remote},
                       nullptr};
      send_packets(path, out, static_cast<size_t>(n), 0);
    }
    return;
  }
  if (rv != 0) return;
  ngtcp2_path path{{const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&local)), sizeof local},
                   {const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&remote)), sizeof remote},
                   nullptr};
  ngtcp2_pkt_info pi{};
  const std::string_view key = cid_key(vc.dcid, vc.dcidlen);
  if (auto it = conns_by_cid_.find(key); it != conns_by_cid_.end()) {
    auto conn = it->second;
    if (!dialling_.empty()) dialling_.erase(conn.get());  // the dialled peer answers this handshake
    conn->on_packet(path, pi, data, len);
    if (std::find(touched.begin(), touched.end(), conn) == touched.end()) touched.push_back(conn);
    return;
  }
  const bool dialled = cfg_.on_dialled_peer_heard && std::ranges::any_of(dialling_, [&](const auto& kv) {
                         return kv.second == remote.sin_addr.s_addr;
                       });
  if (dialled || cfg_.on_stray_datagram) {
    char ip[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &remote.sin_addr, ip, sizeof ip)) {
      if (dialled) cfg_.on_dialled_peer_heard(ip);
      if (cfg_.on_stray_datagram) cfg_.on_stray_datagram(ip);
    }
  }
  if (auto it = attempts_.find(key); it != attempts_.end()) {
    if (it->second->packets.size() < kMaxAttemptPackets) it->second->packets.emplace_back(data, data + len);
    return;
  }
  if (!refusals_.empty()) {
    forget_refusals(now_ns(), kMaxRefusals);
    if (auto it = refusals_.find(key); it != refusals_.end() && it->second.remote.in.sin_port == remote.sin_port &&
                                       it->second.remote.in.sin_addr.s_addr == remote.sin_addr.s_addr) {
      send_refusal(it->second);
      return;
    }
  }
  if (closed_ || (data[0] & 0x80) == 0) return;  // short header for no connection of ours
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  if (hd.type != NGTCP2_PKT_INITIAL) return;  // 0-RTT for no connection: nothing to resume
  if (hd.tokenlen == 0) {
    send_retry(hd, path);
    return;
  }
  auto original_dcid = verify_retry_token(hd, remote);
  if (!original_dcid) {
    // Not a token of ours for this address, or a stale one: refused without keeping state.
    uint8_t out[1500];
    auto n = ngtcp2_crypto_write_connection_close(out, sizeof out, hd.version, &hd.scid, &hd.dcid, NGTCP2_INVALID_TOKEN,
                                                  nullptr, 0);
    if (n > 0) send_packets(path, out, static_cast<size_t>(n), 0);
    return;
  }
  std::string source = sockaddr_text(reinterpret_cast<const sockaddr*>(&remote));
  source = source.substr(0, source.rfind(':'));
  const uint8_t standing = cfg_.source_standing ? cfg_.source_standing(source) : 1;
  if (attempts_.size() >= kMaxPendingAttempts && !make_room(standing)) {
    if (cfg_.on_attempt_dropped) cfg_.on_attempt_dropped(source, false);
    return;
  }
  auto a = std::make_shared<Attempt>();
  a->source = std::move(source);
  a->standing = standing;
  a->order = ++attempt_order_;
  a->hd = hd;
  a->original_dcid = *original_dcid;
  a->token.assign(hd.token, hd.token + hd.tokenlen);
  a->hd.token = nullptr;
  std::memcpy(&a->local, &local, sizeof local);
  std::memcpy(&a->remote, &remote, sizeof remote);
  a->local_len = sizeof local;
  a->remote_len = sizeof remote;
  a->packets.emplace_back(data, data + len);
  a->key = std::string(key);
  attempts_[a->key] = a;
  accept_queue_.push_back(a);
  accept_sig_.notify_all();
}

void EndpointImpl::send_retry(const ngtcp2_pkt_hd& hd, const ngtcp2_path& path) {
  ngtcp2_cid scid;
  scid.datalen = kCidLength;
  (void)gnutls_rnd(GNUTLS_RND_NONCE, scid.data, scid.datalen);
  std::array<uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN2> token{};
  auto tokenlen = ngtcp2_crypto_generate_retry_token2(token.data(), token_secret_.data(), token_secret_.size(), hd.version,
                                                      path.remote.addr, path.remote.addrlen, &scid, &hd.dcid, now_ns());
  if (tokenlen < 0) return;
  uint8_t out[1500];
  auto n = ngtcp2_crypto_write_retry(out, sizeof out, hd.version, &hd.scid, &scid, &hd.dcid, token.data(),
                                     static_cast<size_t>(tokenlen));
  if (n > 0) send_packets(path, out, static_cast<size_t>(n), 0);
}

std::optional<ngtcp2_cid> EndpointImpl::verify_retry_token(const ngtcp2_pkt_hd& hd, const sockaddr_in& remote) const {
  if (hd.tokenlen == 0 || hd.token[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY2) return std::nullopt;
  ngtcp2_cid original{};
  if (ngtcp2_crypto_verify_retry_token2(&original, hd.token, hd.tokenlen, token_secret_.data(), token_secret_.size(),
                                        hd.version, reinterpret_cast<const sockaddr*>(&remote), sizeof remote, &hd.dcid,
                                        kRetryTokenLifetime, now_ns()) != 0)
    return std::nullopt;
  return original;
}

Task<std::unique_ptr<Incoming>> EndpointImpl::accept() {
  for (;;) {
    while (!accept_queue_.empty()) {
      auto a = accept_queue_.front();
      accept_queue_.pop_front();
      if (a->answered) continue;
      co_return std::make_unique<IncomingImpl>(shared_from_this(), a);
    }
    if (closed_) co_return nullptr;
    co_await accept_sig_.wait();
    if (bool stop = co_await base::cancelled(); stop) co_return nullptr;
  }
}

Task<Result<std::shared_ptr<Connection>>> EndpointImpl::accept_attempt(std::shared_ptr<Attempt> a) {
  if (closed_) co_return base::fail("endpoint closed");
  if (a->answered) co_return base::fail("connection attempt already answered");
  a->answered = true;
  attempts_.erase(a->key);
  ConnParams params{true, cfg_.transport, cfg_.alpn, server_creds_, ""};
  auto conn = std::make_shared<ConnImpl>(shared_from_this(), params, ngtcp2_addr{&a->local.sa, a->local_len},
                                         ngtcp2_addr{&a->remote.sa, a->remote_len});
  ngtcp2_pkt_hd hd = a->hd;
  hd.token = a->token.empty() ? nullptr : a->token.data();
  if (auto st = conn->init_server(hd, a->original_dcid); !st) co_return base::fail(st.error());
  conns_.push_back(conn);
  for (const auto& cid : conn->issued_cids()) add_cid(cid, conn);
  conns_by_cid_[a->key] = conn;
  ngtcp2_path path{{&a->local.sa, a->local_len}, {&a->remote.sa, a->remote_len}, nullptr};
  ngtcp2_pkt_info pi{};
  for (auto& p : a->packets) conn->on_packet(path, pi, p.data(), p.size());
  a->packets.clear();
  conn->flush();
  auto handle = std::make_shared<ConnectionHandle>(conn);
  auto st = co_await conn->handshake();
  if (!st) {
    if (!conn->ended()) conn->abandon_handshake(st.error());
    co_return base::fail(st.error());
  }
  co_return std::shared_ptr<Connection>(handle);
}

Task<Result<std::shared_ptr<Connection>>> EndpointImpl::connect(std::string address, std::string server_name) {
  if (closed_) co_return base::fail("endpoint closed");
  auto parsed = parse_socket_address(address);
  if (!parsed) co_return base::fail(parsed.error());
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(parsed->second);
  inet_pton(AF_INET, parsed->first.c_str(), &remote.sin_addr);
  sockaddr_in local = bound_;
  if (wildcard_) {
    // The source address the system picks for this destination.
    int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
      if (::connect(probe, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
        sockaddr_in got{};
        socklen_t l = sizeof got;
        if (getsockname(probe, reinterpret_cast<sockaddr*>(&got), &l) == 0) local.sin_addr = got.sin_addr;
      } else {
        int e = errno;
        ::close(probe);
        co_return base::fail(base::errno_text(e));
      }
      ::close(probe);
    }
  }
  ConnParams params{false, cfg_.transport, cfg_.alpn, client_creds_, std::move(server_name)};
  auto conn = std::make_shared<ConnImpl>(shared_from_this(), params,
                                         ngtcp2_addr{reinterpret_cast<sockaddr*>(&local), sizeof local},
                                         ngtcp2_addr{reinterpret_cast<sockaddr*>(&remote), sizeof remote});
  if (auto st = conn->init_client(); !st) co_return base::fail(st.error());
  conns_.push_back(conn);
  for (const auto& cid : conn->issued_cids()) add_cid(cid, conn);
  conn->flush();
  auto handle = std::make_shared<ConnectionHandle>(conn);
  // Listed while the handshake is waited on and nothing came from the peer, also when the wait is
  // abandoned (on this strand).
  struct Dialling {
    std::unordered_map<const ConnImpl*, in_addr_t>& waiting;
    const ConnImpl* conn;
    Dialling(std::unordered_map<const ConnImpl*, in_addr_t>& m, const ConnImpl* c, in_addr_t ip) : waiting(m), conn(c) {
      waiting[conn] = ip;
    }
    ~Dialling() { waiting.erase(conn); }
    Dialling(const Dialling&) = delete;
    Dialling& operator=(const Dialling&) = delete;
  };
  auto dialling = std::make_unique<Dialling>(dialling_, conn.get(), remote.sin_addr.s_addr);
  auto st = co_await conn->handshake();
  dialling.reset();
  if (!st) {
    if (!conn->ended()) conn->abandon_handshake(st.error());
    co_return base::fail(st.error());
  }
  co_return std::shared_ptr<Connection>(handle);
}

class EndpointHandle final : public Endpoint {
 public:
  explicit EndpointHandle(std::shared_ptr<EndpointImpl> e) : e_(std::move(e)) {}
  ~EndpointHandle() override { close(); }
  Task<std::unique_ptr<Incoming>> accept() override {
    co_return co_await base::run_on(e_->strand(), e_->accept());
  }
  Task<Result<std::shared_ptr<Connection>>> connect(std::string address, std::string server_name) override {
    co_return co_await base::run_on(e_->strand(), e_->connect(std::move(address), std::move(server_name)));
  }
  void close() override {
    asio::dispatch(e_->strand(), [e = e_] { e->close(); });
  }
  uint16_t local_port() const override { return e_->port(); }
  SocketBufferSizes socket_buffer_sizes() const override { return e_->buffers(); }

 private:
  std::shared_ptr<EndpointImpl> e_;
};

}  // namespace

std::expected<std::shared_ptr<Endpoint>, EndpointError> make_endpoint(const base::Executor& ex, const EndpointConfig& config) {
  auto impl = std::make_shared<EndpointImpl>(ex, config);
  if (auto st = impl->open(); !st) return std::unexpected(st.error());
  impl->start();
  return std::make_shared<EndpointHandle>(std::move(impl));
}

}  // namespace danvelo::net::quic
