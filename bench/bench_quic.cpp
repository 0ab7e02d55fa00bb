// QUIC on loopback, each figure beside a reference measured in the same run:
//   1. handshake to completion, p50/p99, alternating with TCP connect + TLS 1.3 (GnuTLS);
//   2. one bulk stream, MB/s and CPU per side, beside TLS 1.3 over TCP and plain TCP;
//   3. 38-byte datagrams at 500/s, one-way latency p50/p99/max and loss, idle and while a
//      bulk stream runs on the same connection.
// Usage: bench_quic [--bytes N] [--seconds S] [--handshakes N] [--only handshake|stream|datagram]
#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async_pool.h"
#include "base/async_task.h"
#include "base/async_timer.h"
#include "net/quic/quic.h"
#include "net/quic/quic_tls.h"
#include "bench_stats.h"

using namespace danvelo;
using namespace danvelo::net::quic;
using namespace std::chrono;
using base::Task;

using danvelo::bench::percentile;

namespace {

double ms(nanoseconds d) { return duration<double, std::milli>(d).count(); }

double thread_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

EndpointConfig quic_config() {
  EndpointConfig c;
  c.bind_address = "127.0.0.1";
  c.alpn = "bench/1";
  c.certificate_name = "bench.local";
  return c;
}

// ---- TCP and TLS references ---------------------------------------------------------------

int tcp_listener(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 64);
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  *port = ntohs(a.sin_port);
  return fd;
}

int tcp_connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

constexpr char kTlsPriority[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3";

gnutls_session_t tls_session(bool server, int fd, const TlsCredentials& creds) {
  gnutls_session_t s;
  gnutls_init(&s, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS);
  gnutls_priority_set_direct(s, kTlsPriority, nullptr);
  gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds.get());
  if (!server) gnutls_server_name_set(s, GNUTLS_NAME_DNS, "bench.local", 11);
  gnutls_transport_set_int(s, fd);
  return s;
}

bool tls_handshake(gnutls_session_t s) {
  int rv;
  do {
    rv = gnutls_handshake(s);
  } while (rv < 0 && !gnutls_error_is_fatal(rv));
  return rv == 0;
}

// One TCP + TLS 1.3 handshake to a server thread that takes `n` of them, timed from connect().
class TcpTlsHandshakes {
 public:
  TcpTlsHandshakes(int n, const TlsCredentials& server_creds, const TlsCredentials& client_creds)
      : client_creds_(client_creds) {
    lfd_ = tcp_listener(&port_);
    server_ = std::thread([this, n, &server_creds] {
      for (int i = 0; i < n; ++i) {
        int fd = accept(lfd_, nullptr, nullptr);
        auto s = tls_session(true, fd, server_creds);
        tls_handshake(s);
        gnutls_deinit(s);
        close(fd);
      }
    });
  }
  ~TcpTlsHandshakes() {
    server_.join();
    close(lfd_);
  }
  std::optional<double> once() {
    auto t0 = steady_clock::now();
    int fd = tcp_connect(port_);
    auto s = tls_session(false, fd, client_creds_);
    bool ok = tls_handshake(s);
    auto t1 = steady_clock::now();
    gnutls_deinit(s);
    close(fd);
    if (!ok) return std::nullopt;
    return ms(t1 - t0);
  }

 private:
  const TlsCredentials& client_creds_;
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::thread server_;
};

struct BulkResult {
  double mbps = 0, sender_cpu = 0, receiver_cpu = 0;
};

BulkResult tcp_bulk(size_t bytes, bool tls, const TlsCredentials& server_creds, const TlsCredentials& client_creds) {
  uint16_t port;
  int lfd = tcp_listener(&port);
  BulkResult r;
  std::atomic<double> recv_cpu{0};
  std::thread receiver([&] {
    int fd = accept(lfd, nullptr, nullptr);
    gnutls_session_t s = nullptr;
    if (tls) {
      s = tls_session(true, fd, server_creds);
      tls_handshake(s);
    }
    double c0 = thread_cpu_seconds();
    std::vector<char> buf(256 * 1024);
    size_t got = 0;
    while (got < bytes) {
      ssize_t n = tls ? gnutls_record_recv(s, buf.data(), buf.size()) : recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    recv_cpu = thread_cpu_seconds() - c0;
    if (s) gnutls_deinit(s);
    close(fd);
  });
  int fd = tcp_connect(port);
  gnutls_session_t s = nullptr;
  if (tls) {
    s = tls_session(false, fd, client_creds);
    tls_handshake(s);
  }
  std::vector<char> buf(256 * 1024, 'x');
  auto t0 = steady_clock::now();
  double c0 = thread_cpu_seconds();
  size_t sent = 0;
  while (sent < bytes) {
    size_t want = std::min(buf.size(), bytes - sent);
    ssize_t n = tls ? gnutls_record_send(s, buf.data(), want) : send(fd, buf.data(), want, 0);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  r.sender_cpu = thread_cpu_seconds() - c0;
  receiver.join();
  auto t1 = steady_clock::now();
  r.receiver_cpu = recv_cpu;
  r.mbps = static_cast<double>(bytes) / 1e6 / duration<double>(t1 - t0).count();
  if (s) gnutls_deinit(s);
  close(fd);
  close(lfd);
  return r;
}

// ---- QUIC -----------------------------------------------------------------------------------

struct QuicPair {
  base::Runtime server_rt;
  base::Runtime client_rt;
  std::shared_ptr<Endpoint> server, client;
  std::string server_addr;

  // One thread per side measures each side's CPU; more let other tasks run beside the strand.
  explicit QuicPair(size_t threads = 1) : server_rt(threads, "bench-server"), client_rt(threads, "bench-client") {
    server = *make_endpoint(server_rt.executor(), quic_config());
    client = *make_endpoint(client_rt.executor(), quic_config());
    server_addr = "127.0.0.1:" + std::to_string(server->local_port());
  }
  ~QuicPair() {
    server->close();
    client->close();
  }
  // Accepts everything, keeping each connection until its peer is done with it.
  void serve_in_background(std::function<Task<void>(std::shared_ptr<Connection>)> on_conn) {
    asio::co_spawn(server_rt.executor(), [](std::shared_ptr<Endpoint> ep, std::function<Task<void>(std::shared_ptr<Connection>)> f) -> Task<void> {
      for (;;) {
        auto in = co_await ep->accept();
        if (!in) co_return;
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, [](std::unique_ptr<Incoming> i, std::function<Task<void>(std::shared_ptr<Connection>)> g) -> Task<void> {
          auto c = co_await i->accept();
          if (c) co_await g(*c);
        }(std::move(in), f), asio::detached);
      }
    }(server, std::move(on_conn)), asio::detached);
  }
};

Task<void> hold_until_closed(std::shared_ptr<Connection> c) { (void)co_await c->closed(); }

struct HandshakeTimes {
  std::vector<double> quic, tcp;
};

// QUIC and TCP + TLS handshakes alternate, so both see the same machine load. QUIC is timed
// inside the client's runtime, where callers of connect run, so the figure holds no thread
// hand-off of the benchmark's own (the TCP reference runs on the calling thread too).
HandshakeTimes handshakes(int n, const TlsCredentials& server_creds, const TlsCredentials& client_creds) {
  QuicPair p;
  p.serve_in_background(hold_until_closed);
  TcpTlsHandshakes tcp(n, server_creds, client_creds);
  return p.client_rt.block_on([](QuicPair& pair, TcpTlsHandshakes& reference, int count) -> Task<HandshakeTimes> {
    HandshakeTimes out;
    for (int i = 0; i < count; ++i) {
      auto t0 = steady_clock::now();
      auto c = co_await pair.client->connect(pair.server_addr, "bench.local");
      auto t1 = steady_clock::now();
      if (c) {
        out.quic.push_back(ms(t1 - t0));
        (*c)->close(0, "");
      }
      if (auto t = reference.once()) out.tcp.push_back(*t);
    }
    co_return out;
  }(p, tcp, n));
}

Task<double> cpu_now() { co_return thread_cpu_seconds(); }

BulkResult quic_bulk(size_t bytes) {
  QuicPair p;
  std::atomic<size_t> received{0};
  base::OneShotSender<int>* done_tx = nullptr;
  auto [tx, rx] = base::one_shot<int>();
  done_tx = &tx;
  struct Ctx {
    std::atomic<size_t>* received;
    base::OneShotSender<int>* done;
  } ctx{&received, done_tx};
  p.serve_in_background([ctx](std::shared_ptr<Connection> c) -> Task<void> {
    auto in = co_await c->accept_uni();
    if (!in) co_return;
    for (;;) {
      auto d = co_await (*in)->read_some(1 << 20);
      if (!d || d->empty()) break;
      *ctx.received += d->size();
    }
    ctx.done->send(1);
    (void)co_await c->closed();
  });
  auto conn = p.client_rt.block_on(p.client->connect(p.server_addr, "bench.local"));
  if (!conn) return {};
  double s_cpu0 = p.server_rt.block_on(cpu_now());
  double c_cpu0 = p.client_rt.block_on(cpu_now());
  auto t0 = steady_clock::now();
  p.client_rt.block_on([](std::shared_ptr<Connection> c, size_t total) -> Task<void> {
    auto out = co_await c->open_uni();
    if (!out) co_return;
    std::vector<uint8_t> chunk(1 << 20, 0x5a);
    for (size_t off = 0; off < total; off += chunk.size()) {
      auto st = co_await (*out)->write_all(std::span(chunk.data(), std::min(chunk.size(), total - off)));
      if (!st) co_return;
    }
    (void)(*out)->finish();
  }(*conn, bytes));
  (void)p.client_rt.block_on(rx.receive());
  auto t1 = steady_clock::now();
  BulkResult r;
  r.mbps = static_cast<double>(received.load()) / 1e6 / duration<double>(t1 - t0).count();
  r.sender_cpu = p.client_rt.block_on(cpu_now()) - c_cpu0;
  r.receiver_cpu = p.server_rt.block_on(cpu_now()) - s_cpu0;
  (*conn)->close(0, "");
  return r;
}

struct DatagramResult {
  size_t sent = 0, received = 0;
  double p50 = 0, p99 = 0, max = 0, stream_mb = 0;
};

int64_t mono_ns() { return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count(); }

// Sends 38-byte datagrams client -> server at 500/s for `seconds`; with `bulk`, a stream runs
// on the same connection for the whole period.
DatagramResult quic_datagrams(double seconds, bool bulk) {
  QuicPair p(2);
  struct Shared {
    std::mutex mu;
    std::vector<double> lat;
    std::vector<bool> seen;
    std::atomic<size_t> stream_bytes{0};
  };
  auto sh = std::make_shared<Shared>();
  size_t expected = static_cast<size_t>(seconds * 500) + 10;
  sh->seen.assign(expected, false);
  p.serve_in_background([sh](std::shared_ptr<Connection> c) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [](std::shared_ptr<Connection> cc, std::shared_ptr<Shared> s) -> Task<void> {
      auto in = co_await cc->accept_uni();
      if (!in) co_return;
      for (;;) {
        auto d = co_await (*in)->read_some(1 << 20);
        if (!d || d->empty()) break;
        s->stream_bytes += d->size();
      }
    }(c, sh), asio::detached);
    for (;;) {
      auto d = co_await c->read_datagram();
      if (!d) break;
      if (d->size() != 38) continue;
      int64_t ts;
      uint64_t seq;
      std::memcpy(&ts, d->data(), 8);
      std::memcpy(&seq, d->data() + 8, 8);
      std::lock_guard lk(sh->mu);
      if (seq < sh->seen.size() && !sh->seen[seq]) {
        sh->seen[seq] = true;
        sh->lat.push_back(static_cast<double>(mono_ns() - ts) / 1e6);
      }
    }
  });
  auto conn = p.client_rt.block_on(p.client->connect(p.server_addr, "bench.local"));
  if (!conn) return {};
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  base::TaskHandle<void> writer;
  if (bulk) {
    writer = base::spawn(p.client_rt.executor(), [](std::shared_ptr<Connection> c, std::shared_ptr<std::atomic<bool>> s) -> Task<void> {
      auto out = co_await c->open_uni();
      if (!out) co_return;
      std::vector<uint8_t> chunk(1 << 20, 0x5a);
      while (!*s) {
        auto st = co_await (*out)->write_all(chunk);
        if (!st) co_return;
      }
      (void)(*out)->finish();
    }(*conn, stop));
    p.client_rt.block_on([]() -> Task<void> { co_await base::sleep_for(300ms); }());  // let the stream ramp up
  }
  DatagramResult r;
  size_t bytes_before = sh->stream_bytes.load();
  auto t0 = steady_clock::now();
  r.sent = p.client_rt.block_on([](std::shared_ptr<Connection> c, double secs) -> Task<size_t> {
    base::PeriodicTimer timer(co_await asio::this_coro::executor, 2ms, base::MissedTicks::Skip);
    auto end = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(secs));
    uint64_t seq = 0;
    uint8_t buf[38] = {};
    while (steady_clock::now() < end) {
      co_await timer.tick();
      int64_t ts = mono_ns();
      std::memcpy(buf, &ts, 8);
      std::memcpy(buf + 8, &seq, 8);
      if (c->send_datagram(buf)) ++seq;
    }
    co_return seq;
  }(*conn, seconds));
  auto t1 = steady_clock::now();
  r.stream_mb = static_cast<double>(sh->stream_bytes.load() - bytes_before) / 1e6 / duration<double>(t1 - t0).count();
  p.client_rt.block_on([]() -> Task<void> { co_await base::sleep_for(200ms); }());
  *stop = true;
  if (bulk) (void)p.client_rt.block_on(writer.join());
  std::lock_guard lk(sh->mu);
  r.received = sh->lat.size();
  r.p50 = percentile(sh->lat, 0.5);
  r.p99 = percentile(sh->lat, 0.99);
  r.max = sh->lat.empty() ? 0 : *std::max_element(sh->lat.begin(), sh->lat.end());
  (*conn)->close(0, "");
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  size_t bytes = 1000u * 1000 * 1000;
  double seconds = 10;
  int handshake_count = 200;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--bytes") bytes = std::stoull(argv[i + 1]);
    if (a == "--seconds") seconds = std::stod(argv[i + 1]);
    if (a == "--handshakes") handshake_count = std::stoi(argv[i + 1]);
    if (a == "--only") only = argv[i + 1];
  }
  auto wanted = [&](const char* part) { return only.empty() || only == part; };
  auto server_creds = TlsCredentials::self_signed("bench.local");
  auto client_creds = TlsCredentials::client();
  if (!server_creds || !client_creds) {
    std::fprintf(stderr, "credentials failed\n");
    return 1;
  }

  if (wanted("handshake")) {
    std::printf("== handshake on loopback (%d each, alternating)\n", handshake_count);
    auto [q, t] = handshakes(handshake_count, **server_creds, **client_creds);
    double q50 = percentile(q, 0.5), q99 = percentile(q, 0.99), t50 = percentile(t, 0.5), t99 = percentile(t, 0.99);
    std::printf("QUIC            p50 %.3f ms  p99 %.3f ms  (%zu ok)\n", q50, q99, q.size());
    std::printf("TCP + TLS 1.3   p50 %.3f ms  p99 %.3f ms  (%zu ok)\n", t50, t99, t.size());
    std::printf("ratio QUIC/TCP+TLS  p50 %.2fx  p99 %.2fx   target <= 1.5x: %s\n", q50 / t50, q99 / t99,
                q50 / t50 <= 1.5 ? "met" : "missed");
  }
  if (wanted("stream")) {
    std::printf("\n== one stream of %.0f MB on loopback\n", static_cast<double>(bytes) / 1e6);
    auto qb = quic_bulk(bytes);
    auto tb = tcp_bulk(bytes, true, **server_creds, **client_creds);
    auto pb = tcp_bulk(bytes, false, **server_creds, **client_creds);
    std::printf("QUIC            %8.1f MB/s  cpu sender %.2f s  receiver %.2f s\n", qb.mbps, qb.sender_cpu, qb.receiver_cpu);
    std::printf("TLS 1.3 / TCP   %8.1f MB/s  cpu sender %.2f s  receiver %.2f s\n", tb.mbps, tb.sender_cpu, tb.receiver_cpu);
    std::printf("plain TCP       %8.1f MB/s  cpu sender %.2f s  receiver %.2f s\n", pb.mbps, pb.sender_cpu, pb.receiver_cpu);
    std::printf("ratio QUIC/TLS-over-TCP %.2f  QUIC/TCP %.2f   target >= 250 MB/s: %s\n", qb.mbps / tb.mbps, qb.mbps / pb.mbps,
                qb.mbps >= 250 ? "met" : "missed");
  }
  if (wanted("datagram")) {
    std::printf("\n== 38-byte datagrams at 500/s for %.0f s\n", seconds);
    for (bool bulk : {false, true}) {
      auto d = quic_datagrams(seconds, bulk);
      double loss = d.sent ? 100.0 * static_cast<double>(d.sent - std::min(d.sent, d.received)) / static_cast<double>(d.sent) : 0;
      std::printf("%-22s p50 %.3f ms  p99 %.3f ms  max %.3f ms  sent %zu  lost %.2f%%", bulk ? "during bulk stream" : "idle connection",
                  d.p50, d.p99, d.max, d.sent, loss);
      if (bulk) std::printf("  (stream %.1f MB/s)", d.stream_mb);
      double target = bulk ? 3.0 : 1.0;
      std::printf("   target p99 < %.0f ms, no loss: %s\n", target, d.p99 < target && d.received >= d.sent ? "met" : "missed");
    }
  }
  return 0;
}
