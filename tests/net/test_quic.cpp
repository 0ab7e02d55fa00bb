// One scenario suite run against the ngtcp2 endpoint on 127.0.0.1 and against the in-memory twin.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <tuple>
#include <random>
#include <span>
#include <numeric>

#include "base/async_pool.h"
#include "base/async_task.h"
#include "net/quic/quic.h"
#include "net/quic/sim_quic.h"

namespace danvelo::net::quic {
namespace {

using namespace std::chrono_literals;
using base::Task;

#ifdef DANVELO_SANITIZED_BUILD
constexpr size_t kBigTransfer = 20u * 1000 * 1000;
#else
constexpr size_t kBigTransfer = 200u * 1000 * 1000;
#endif

constexpr char kAlpn[] = "test-proto/1";
constexpr char kLabel[] = "EXPORTER-test-channel-binding-label";

struct Backend {
  std::string name;
  std::function<Result<std::shared_ptr<Endpoint>>(const base::Executor&, EndpointConfig)> make;
};

EndpointConfig config(std::string alpn = kAlpn) {
  EndpointConfig c;
  c.bind_address = "127.0.0.1";
  c.port = 0;
  c.alpn = std::move(alpn);
  c.certificate_name = "server.test";
  return c;
}

// Accepts one attempt and completes its handshake.
Task<Result<std::shared_ptr<Connection>>> accept_one(std::shared_ptr<Endpoint> server) {
  auto in = co_await server->accept();
  if (!in) co_return base::fail("endpoint closed");
  co_return co_await in->accept();
}

class QuicSuite : public ::testing::TestWithParam<Backend> {
 protected:
  base::Runtime rt{3};

  std::shared_ptr<Endpoint> endpoint(EndpointConfig c) {
    auto e = GetParam().make(rt.executor(), std::move(c));
    EXPECT_TRUE(e.has_value()) << (e ? "" : e.error());
    return e ? *e : nullptr;
  }
  std::string addr(const std::shared_ptr<Endpoint>& e) { return "127.0.0.1:" + std::to_string(e->local_port()); }

  template <class T>
  T run(Task<T> t) {
    return rt.block_on(std::move(t));
  }

  // A connected pair: {client side, server side}.
  std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>> connect_pair(const std::shared_ptr<Endpoint>& server,
                                                                                 const std::shared_ptr<Endpoint>& client) {
    auto accepted = base::spawn(rt.executor(), accept_one(server));
    auto c = run(client->connect(addr(server), "server.test"));
    auto s = run(accepted.join());
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
    EXPECT_TRUE(s.has_value() && s->has_value());
    if (!c || !s || !*s) return {};
    return {*c, **s};
  }
};

Result<std::shared_ptr<Endpoint>> real(const base::Executor& ex, EndpointConfig c) {
  auto e = make_endpoint(ex, c);
  if (!e) return base::fail(e.error().text);
  return *e;
}

Result<std::shared_ptr<Endpoint>> sim(const base::Executor& ex, EndpointConfig c) {
  auto e = sim_endpoint(ex, c);
  if (!e) return base::fail(e.error().text);
  return *e;
}

TEST_P(QuicSuite, HandshakeGivesEqualExportersAndAddresses) {
  auto server = endpoint(config());
  auto client = endpoint(config());
  auto [c, s] = connect_pair(server, client);
  ASSERT_TRUE(c && s);
  auto ec = c->export_keying_material(kLabel, {}, 32);
  auto es = s->export_keying_material(kLabel, {}, 32);
  ASSERT_TRUE(ec && es);
  EXPECT_EQ(ec->size(), 32u);
  EXPECT_EQ(*ec, *es);
  EXPECT_EQ(c->remote_address(), addr(server));
  EXPECT_EQ(s->remote_address(), addr(client));
  EXPECT_NE(c->stable_id(), s->stable_id());

  // A second connection derives a different binding.
  auto [c2, s2] = connect_pair(server, client);
  ASSERT_TRUE(c2 && s2);
  EXPECT_NE(*c2->export_keying_material(kLabel, {}, 32), *ec);
}

TEST_P(QuicSuite, WrongOrMissingAlpnIsRefusedAndTheServerGoesOn) {
  auto server = endpoint(config());
  for (std::string alpn : {"other-proto/1", ""}) {
    auto client = endpoint(config(alpn));
    auto accepted = base::spawn(rt.executor(), accept_one(server));
    auto c = run(client->connect(addr(server), "server.test"));
    EXPECT_FALSE(c.has_value()) << alpn;
    auto s = run(accepted.join());
    ASSERT_TRUE(s.has_value());
    EXPECT_FALSE(s->has_value()) << alpn;
  }
  auto good = endpoint(config());
  auto [c, s] = connect_pair(server, good);
  EXPECT_TRUE(c && s);
}

TEST_P(QuicSuite, AnySelfSignedCertificateIsAccepted) {
  auto sc = config();
  sc.certificate_name = "some.other.name";
  auto server = endpoint(sc);
  auto client = endpoint(config());
  auto [c, s] = connect_pair(server, client);  // dials "server.test": name and chain are not checked
  EXPECT_TRUE(c && s);
}

TEST_P(QuicSuite, RefusalBeforeHandshakeCarriesConnectionRefused) {
  auto server = endpoint(config());
  auto client = endpoint(config());
  auto refuser = base::spawn(rt.executor(), [](std::shared_ptr<Endpoint> srv) -> Task<std::string> {
    auto in = co_await srv->accept();
    if (!in) co_return "";
    std::string remote = in->remote_address();
    in->refuse();
    co_return remote;
  }(server));
  auto c = run(client->connect(addr(server), "server.test"));
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().find("transport error 0x2"), std::string::npos) << c.error();
  auto remote = run(refuser.join());
  ASSERT_TRUE(remote.has_value());
  EXPECT_EQ(*remote, addr(client));
}

TEST_P(QuicSuite, ControlPatternStreamsArriveInOrder) {
  auto server = endpoint(config());
  auto client = endpoint(config());
  auto [c, s] = connect_pair(server, client);
  ASSERT_TRUE(c && s);
  run([](std::shared_ptr<Connection> c, std::shared_ptr<Connection> s) -> Task<void> {
    auto first = co_await c->open_bi();
    auto second = co_await c->open_bi();
    EXPECT_TRUE(first && second);
    if (!first || !second) co_return;
    const uint8_t a[] = {'a', 'u', 't', 'h'};
    const uint8_t b[] = {'c', 't', 'l'};
    EXPECT_TRUE(co_await first->send->write_all(a));
    EXPECT_TRUE(first->send->finish());
    EXPECT_TRUE(co_await second->send->write_all(b));

    auto in1 = co_await s->accept_bi();
    auto in2 = co_await s->accept_bi();
    EXPECT_TRUE(in1 && in2);
    if (!in1 || !in2) co_return;
    EXPECT_LT(in1->recv->id(), in2->recv->id());
    uint8_t got1[4], got2[3];
    EXPECT_TRUE(co_await in1->recv->read_exact(got1));
    EXPECT_TRUE(co_await in2->recv->read_exact(got2));
    EXPECT_EQ(std::string(got1, got1 + 4), "auth");
    EXPECT_EQ(std::string(got2, got2 + 3), "ctl");
    auto end = co_await in1->recv->read_some(10);
    EXPECT_TRUE(end && end->empty());  // finished

    // The reply travels back on the same stream.
    const uint8_t r[] = {'o', 'k'};
    EXPECT_TRUE(co_await in2->send->write_all(r));
    uint8_t back[2];
    EXPECT_TRUE(co_await second->recv->read_exact(back));
    EXPECT_EQ(back[0], 'o');
  }(c, s));
}

// Stream work run on the connection's home executor, where its operations are awaited in place:
// the same bytes arrive, and a read cancelled there leaves the stream usable.
TEST_P(QuicSuite, StreamWorkOnTheHomeExecutor) {
  auto server = endpoint(config());
  auto client = endpoint(config());
  auto [c, s] = connect_pair(server, client);
  ASSERT_TRUE(c && s);
  auto at_home = [](std::shared_ptr<Connection> conn, Task<bool> work) -> Task<bool> {
    if (auto home = conn->home_executor()) co_return co_await base::run_on(*home, std::move(work));
    co_return co_await std::move(work);
  };
  auto stream = std::make_shared<BiStream>();
  EXPECT_TRUE(run(at_home(c, [](std::shared_ptr<Connection> conn, std::shared_ptr<BiStream> out) -> Task<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto opened = co_await conn->open_bi();
    EXPECT_TRUE(opened);
    if (!opened) co_return false;
    *out = std::move(*opened);
    const uint8_t ping[] = {'p', 'i', 'n', 'g'};
    EXPECT_TRUE(co_await out->send->write_all(ping));
    EXPECT_TRUE(out->send->finish());
    asio::steady_timer limit(co_await asio::this_coro::executor, 30ms);
    auto first = co_await (out->recv->read_some(16) || limit.async_wait(base::as_tuple_task));
    EXPECT_EQ(first.index(), 1u);  // nothing to read yet
    co_return true;
  }(c, stream))));
  EXPECT_TRUE(run(at_home(s, [](std::shared_ptr<Connection> conn) -> Task<bool> {
    auto in = co_await conn->accept_bi();
    EXPECT_TRUE(in);
    if (!in) co_return false;
    uint8_t got[4];
    EXPECT_TRUE(co_await in->recv->read_exact(got));
    EXPECT_EQ(std::string(got, got + 4), "ping");
    const uint8_t pong[] = {'p', 'o', 'n', 'g'};
    EXPECT_TRUE(co_await in->send->write_all(pong));
    EXPECT_TRUE(in->send->finish());
    auto end = co_await in->recv->read_some(16);
    EXPECT_TRUE(end && end->empty());
    co_return true;
  }(s))));
  ASSERT_TRUE(stream->recv);
  EXPECT_TRUE(run(at_home(c, [](std::shared_ptr<BiStream> st) -> Task<bool> {
    uint8_t back[4];
    EXPECT_TRUE(co_await st->recv->read_exact(back));
    EXPECT_EQ(std::string(back, back + 4), "pong");
    co_return true;
  }(stream))));
}

TEST_P(QuicSuite, ManyUniStreamsBeyondTheInitialCredit) {
  auto sc = config();
  sc.transport.max_uni_streams = 4;
  auto server = endpoint(sc);
  auto client = endpoint(config());
  auto [c, s] = connect_pair(server, client);
  ASSERT_TRUE(c && s);
  constexpr int kStreams = 40;
  auto reader = base::spawn(rt.executor(), [](std::shared_ptr<Connection> s) -> Task<int> {
    int ok = 0;
    for (int i = 0; i < kStreams; ++i) {
      auto in = co_await s->accept_uni();
      if (!in) co_return ok;
      auto d = co_await (*in)->read_some(100);
      if (d && d->size() == 1 && (*d)[0] == static_cast<uint8_t>(i)) ++ok;
    }
    co_return ok;
  }(s));
  run([](std::shared_ptr<Connection> c) -> Task<void> {
    for (int i = 0; i < kStreams; ++i) {
      auto out = co_await c->open_uni();
      EXPECT_TRUE(out) << i;
      if (!out) co_return;
      uint8_t b = static_cast<uint8_t>(i);
      EXPECT_TRUE(co_await (*out)->write_all(std::span(&b, 1)));
      EXPECT_TRUE((*out)->finish());
    }
  }(c));
  auto ok = run(reader.join());
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, kStreams);
}

TEST_P(QuicSuite, UnacceptedUniStreamsKeepTheirCredit) {
  auto sc = config();
  sc.transport.max_uni_streams = 4;
  auto server = endpoint(sc);
  auto client = endpoint(config());
  auto [c, s] = connect_pair(server, client);
  ASSERT_TRUE(c && s);
  // The client opens and finishes streams as fast as credit allows; the server takes none.
  auto opened = std::make_shared<std::atomic<int>>(0);
  auto flood = base::spawn(rt.executor(), [](std::shared_ptr<Connection> c, std::shared_ptr<std::atomic<int>> n) -> Task<void> {
    for (int i = 0; i < 64; ++i) {
      auto out = co_await c->open_uni();
      if (!out) co_return;
      uint8_t b = static_cast<uint8_t>(i);
      if (!co_await (*out)->write_all(std::span(&b, 1))) co_return;
      (void)(*out)->finish();
      ++*n;
    }
  }(c, opened));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(opened->load(), 4);
  // Each accepted stream gives one stream of credit back.
  auto taken = run([](std::shared_ptr<Connection> s) -> Task<int> {
    int ok = 0;
    for (int i = 0; i < 4; ++i) {
      auto in = co_await s->accept_uni();
      if (!in) co_return ok;
      auto d = co_await (*in)->read_some(100);
      if (d && d->size() == 1 && (*d)[0] == static_cast<uint8_t>(i)) ++ok;
    }
    co_return ok;
  }(s));
  EXPECT_EQ(taken, 4);
  for (int i = 0; i < 300 && opened->load() < 8; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(opened->load(), 8);
  flood.cancel();
  (void)run(flood.join());
}

uint8_t pattern(size_t i) { return static_cast<uint8_t>((i * 131 + (i >> 13)) & 0xff); }

TEST_P(QuicSuite, LargeUniTransferArrivesByteForByte) {
  auto server = endpoint(config());
  auto client = endpoint(config());
  auto [c, s] = connect_pair(server, client);
  ASSERT_TRUE(c && s);
  const size_t total = GetParam().name == "sim" ? kBigTransfer / 10 : kBigTransfer;
  auto reader = base::spawn(rt.executor(), [](std::shared_ptr<Connection> s, size_t total) -> Task<std::string> {
    auto in = co_await s->accept_uni();
    if (!in) co_return "accept: " + in.error();
    size_t got = 0;
    for (;;) {
      auto d = co_await (*in)->read_some(256 * 1024);
      if (!d) co_return "read: " + d.error();
      if (d->empty()) break;
      for (size_t k = 0; k < d->size(); ++k)
        if ((*d)[k] != pattern(got + k)) co_return "mismatch at " + std::to_string(got + k);
      got += d->size();
    }
    co_return got == total ? "" : "short: " + std::to_string(got);
  }(s, total));
  run([](std::shared_ptr<Connection> c, size_t total) -> Task<void> {
    auto out = co_await c->open_uni();
    EXPECT_TRUE(out);
    if (!out) co_return;
    std::vector<uint8_t> chunk(1 << 20);
    for (size_t off = 0; off < total; off += chunk.size()) {
      size_t n = std::min(chunk.size(), total - off);
      for (size_t k = 0; k < n; ++k) chunk[k] = pattern(off + k);
      auto st = co_await (*out)->write_all(std::span(chunk.data(), n));
      EXPECT_TRUE(st) << (st ? "" : st.error());
      if (!st) co_return;
    }
    EXPECT_TRUE((*out)->finish());
  }(c, total));
  auto verdict = run(reader.join());
  ASSERT_TRUE(verdict.has_value());
  EXPECT_EQ(*verdict, "");
}

// Buffers given away (one larger than the send window, copied in pieces), byte-wise writes in
// between, and reads into the caller's buffer of odd sizes: every byte in order, then the end.
TEST_P(QuicSuite, OwnedWritesAndReadsIntoABufferArriveInOrder) {
  auto server = endpoint(config());
  auto cc = config();
  cc.transport.send_window = 1 << 20;
  auto client = endpoint(cc);
  auto [c, s] = connect_pair(server, client);
  ASSERT_TRUE(c && s);
  const std::vector<size_t> pieces = {1, 1452, 256 * 1024, 3, (1 << 20) + 5, 64 * 1024 - 1, 1 << 20};
  size_t total = 0;
  for (size_t n : pieces) total += n;
  auto reader = base::spawn(rt.executor(), [](std::shared_ptr<Connection> s, size_t total) -> Task<std::string> {
    auto in = co_await s->accept_uni();
    if (!in) co_return "accept: " + in.error();
    std::vector<uint8_t> buf(7777);
    size_t got = 0;
    for (size_t round = 0;; ++round) {
      const size_t want = round % 3 == 0 ? 1 : buf.size();
      auto n = co_await (*in)->read_into(std::span(buf.data(), want));
      if (!n) co_return "read: " + n.error();
      if (*n == 0) break;
      if (*n > want) co_return "read more than asked";
      for (size_t k = 0; k < *n; ++k)
        if (buf[k] != pattern(got + k)) co_return "mismatch at " + std::to_string(got + k);
      got += *n;
    }
    co_return got == total ? "" : "short: " + std::to_string(got);
  }(s, total));
  run([](std::shared_ptr<Connection> c, std::vector<size_t> pieces) -> Task<void> {
    auto out = co_await c->open_uni();
    EXPECT_TRUE(out);
    if (!out) co_return;
    size_t off = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
      Bytes piece(pieces[i]);
      for (size_t k = 0; k < piece.size(); ++k) piece[k] = pattern(off + k);
      off += piece.size();
      Status st;
      if (i % 2) {
        st = co_await (*out)->write_all(piece);
      } else {
        st = co_await (*out)->write_owned(std::move(piece));
      }
      EXPECT_TRUE(st) << (st ? "" : st.error());
      if (!st) co_return;
    }
    EXPECT_TRUE((*out)->finish());
  }(c, pieces));
  auto verdict = run(reader.join());
  ASSERT_TRUE(verdict.has_value());
  EXPECT_EQ(*verdict, "");
}

// Buffers given away come back once acknowledged, as they were, and filled again they arrive
// like any other: never one the stream still holds, every byte in order.
TEST_P(QuicSuite, AcknowledgedBuffersComeBackForReuse) {
  if (GetParam().name == "sim") GTEST_SKIP() << "the in-memory twin keeps no buffers for reuse";
  auto server = endpoint(config());
  auto client = endpoint(config());
  auto [c, s] = connect_pair(server, client);
  ASSERT_TRUE(c && s);
  static constexpr size_t kPiece = 100 * 1000;
  static constexpr size_t kPieces = 40;
  auto reader = base::spawn(rt.executor(), [](std::shared_ptr<Connection> s) -> Task<std::string> {
    auto in = co_await s->accept_uni();
    if (!in) co_return "accept: " + in.error();
    std::vector<uint8_t> buf(64 * 1024);
    size_t got = 0;
    for (;;) {
      auto n = co_await (*in)->read_into(buf);
      if (!n) co_return "read: " + n.error();
      if (*n == 0) break;
      for (size_t k = 0; k < *n; ++k)
        if (buf[k] != pattern(got + k)) co_return "mismatch at " + std::to_string(got + k);
      got += *n;
    }
    co_return got == kPiece * kPieces ? "" : "short: " + std::to_string(got);
  }(s));
  const size_t reused = run([](std::shared_ptr<Connection> c) -> Task<size_t> {
    auto out = co_await c->open_uni();
    EXPECT_TRUE(out);
    if (!out) co_return 0;
    EXPECT_TRUE((co_await (*out)->spare_buffer()).empty());  // nothing acknowledged yet
    size_t reused = 0;
    for (size_t i = 0; i < kPieces; ++i) {
      Bytes piece = co_await (*out)->spare_buffer();
      // From the fifth piece on, wait for an acknowledged one.
      asio::steady_timer pause(co_await asio::this_coro::executor);
      for (int tries = 0; i >= 4 && piece.empty() && tries < 10000; ++tries) {
        pause.expires_after(std::chrono::milliseconds(1));
        co_await pause.async_wait(base::use_task);
        piece = co_await (*out)->spare_buffer();
      }
      if (!piece.empty()) {
        ++reused;
        EXPECT_EQ(piece.size(), kPiece);
      }
      piece.resize(kPiece);
      for (size_t k = 0; k < kPiece; ++k) piece[k] = pattern(i * kPiece + k);
      auto st = co_await (*out)->write_owned(std::move(piece));
      EXPECT_TRUE(st) << (st ? "" : st.error());
      if (!st) co_return reused;
    }
    EXPECT_TRUE((*out)->finish());
    co_return reused;
  }(c));
  auto verdict = run(reader.join());
  ASSERT_TRUE(verdict.has_value());
  EXPECT_EQ(*verdict, "");
  // Every piece from the fifth on waited for one; an earlier one may find one acknowledged already.
  EXPECT_GE(reused, kPieces - 4);
  EXPECT_LE(reused, kPieces - 1);
}

TEST_P(QuicSuite, DatagramsBothWays) {
  auto server = endpoint(config());
  auto client = endpoint(config());
  auto [c, s] = connect_pair(server, client);
  ASSERT_TRUE(c && s);
  EXPECT_GE(c->max_datagram_size(), 38u);
  std::vector<uint8_t> big(c->max_datagram_size() + 1, 1);
  EXPECT_EQ(c->send_datagram(big).error(), DatagramError::TooLarge);
  run([](std::shared_ptr<Connection> c, std::shared_ptr<Connection> s) -> Task<void> {
    std::vector<uint8_t> ping(38, 0xAB), pong(38, 0xCD);
    for (auto [from, to, payload] : {std::tuple{c, s, ping}, std::tuple{s, c, pong}}) {
      // Loopback may in principle lose one; resend until one arrives.
      for (int attempt = 0; attempt < 20; ++attempt) {
        EXPECT_TRUE(from->send_datagram(payload));
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
        auto r = co_await (to->read_datagram() || t.async_wait(asio::use_awaitable));
        if (r.index() == 0) {
          auto& d = std::get<0>(r);
          EXPECT_TRUE(d);
          if (d) {
            EXPECT_EQ(*d, payload);
          }
          break;
        }
      }
    }
  }(c, s));
}

TEST_P(QuicSuite, CloseCodeAndReasonReachThePeerFirstCloseWins) {
  auto server = endpoint(config());
  auto client = endpoint(config());
  auto [c, s] = connect_pair(server, client);
  ASSERT_TRUE(c && s);
  c->close(7, "user_disconnect");
  c->close(8, "second");
  auto info = run(s->closed());
  EXPECT_EQ(info.kind, CloseInfo::Kind::Application);
  EXPECT_TRUE(info.by_peer);
  EXPECT_EQ(info.code, 7u);
  EXPECT_EQ(info.reason, "user_disconnect");
  EXPECT_NE(close_info_text(info).find("user_disconnect"), std::string::npos);
  auto local = run(c->closed());
  EXPECT_EQ(local.code, 7u);
  EXPECT_FALSE(local.by_peer);
  // Operations after the close fail with the connection's error text.
  auto st = run(s->accept_bi());
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().find("user_disconnect"), std::string::npos) << st.error();
  EXPECT_EQ(s->send_datagram(std::vector<uint8_t>(4)).error(), DatagramError::ConnectionLost);
}

TEST_P(QuicSuite, IdleTimeoutAndKeepAlive) {
  auto quiet = config();
  quiet.transport.idle_timeout = 400ms;
  quiet.transport.keep_alive = 0ms;
  auto kept = config();
  kept.transport.idle_timeout = 1500ms;
  kept.transport.keep_alive = 100ms;
  {
    auto server = endpoint(quiet);
    auto client = endpoint(quiet);
    auto [c, s] = connect_pair(server, client);
    ASSERT_TRUE(c && s);
    auto info = run(c->closed());
    EXPECT_EQ(info.kind, CloseInfo::Kind::IdleTimeout);
    EXPECT_EQ(close_info_text(info), "timed out");
  }
  {
    auto server = endpoint(kept);
    auto client = endpoint(kept);
    auto [c, s] = connect_pair(server, client);
    ASSERT_TRUE(c && s);
    run([]() -> Task<void> { co_await base::sleep_for(2500ms); }());  // well past the idle timeout
    EXPECT_FALSE(c->close_info().has_value());
    EXPECT_FALSE(s->close_info().has_value());
  }
}

TEST_P(QuicSuite, EndpointCloseEndsAcceptAndConnections) {
  auto server = endpoint(config());
  auto client = endpoint(config());
  auto [c, s] = connect_pair(server, client);
  ASSERT_TRUE(c && s);
  auto pending = base::spawn(rt.executor(), [](std::shared_ptr<Endpoint> srv) -> Task<bool> {
    auto in = co_await srv->accept();
    co_return in == nullptr;
  }(server));
  run([]() -> Task<void> { co_await base::sleep_for(50ms); }());
  server->close();
  auto ended = run(pending.join());
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(*ended);
  auto info = run(c->closed());
  EXPECT_TRUE(info.by_peer);
  EXPECT_EQ(info.code, 0u);
  EXPECT_EQ(run(s->closed()).kind, CloseInfo::Kind::EndpointClosed);
  auto again = run(server->accept());
  EXPECT_EQ(again, nullptr);
}

TEST_P(QuicSuite, PortInUseIsABindError) {
  auto first = endpoint(config());
  auto c = config();
  c.port = first->local_port();
  auto second = GetParam().make(rt.executor(), c);
  ASSERT_FALSE(second.has_value());
}


TEST_P(QuicSuite, StopAndResetReachTheOtherEnd) {
  auto server = endpoint(config());
  auto client = endpoint(config());
  auto [c, s] = connect_pair(server, client);
  ASSERT_TRUE(c && s);
  run([](std::shared_ptr<Connection> c, std::shared_ptr<Connection> s) -> Task<void> {
    // The reader stops: the writer's next writes fail.
    auto out = co_await c->open_uni();
    EXPECT_TRUE(out);
    if (!out) co_return;
    const uint8_t x[] = {1};
    EXPECT_TRUE(co_await (*out)->write_all(x));
    auto in = co_await s->accept_uni();
    EXPECT_TRUE(in);
    if (!in) co_return;
    (*in)->stop(9);
    std::vector<uint8_t> big(64 * 1024, 2);
    bool failed = false;
    for (int i = 0; i < 200 && !failed; ++i) {
      auto st = co_await (*out)->write_all(big);
      if (!st) {
        failed = true;
        EXPECT_NE(st.error().find("stop"), std::string::npos) << st.error();
      }
      co_await base::sleep_for(1ms);
    }
    EXPECT_TRUE(failed);

    // The writer resets: the reader's read fails with the code.
    auto out2 = co_await c->open_uni();
    EXPECT_TRUE(out2);
    if (!out2) co_return;
    EXPECT_TRUE(co_await (*out2)->write_all(x));
    auto in2 = co_await s->accept_uni();
    EXPECT_TRUE(in2);
    if (!in2) co_return;
    (*out2)->reset(5);
    Result<Bytes> r = Bytes{};
    for (int i = 0; i < 10 && r; ++i) r = co_await (*in2)->read_some(10);
    EXPECT_FALSE(r);
    if (r) co_return;
    EXPECT_NE(r.error().find("reset by peer: 5"), std::string::npos) << r.error();

    // A stream that ends early fails read_exact.
    auto out3 = co_await c->open_uni();
    EXPECT_TRUE(out3);
    if (!out3) co_return;
    EXPECT_TRUE(co_await (*out3)->write_all(x));
    EXPECT_TRUE((*out3)->finish());
    auto in3 = co_await s->accept_uni();
    EXPECT_TRUE(in3);
    if (!in3) co_return;
    uint8_t two[2];
    auto ex = co_await (*in3)->read_exact(two);
    EXPECT_FALSE(ex);
  }(c, s));
}

TEST_P(QuicSuite, BidiStreamCountIsExtendedAsStreamsClose) {
  auto sc = config();
  sc.transport.max_bidi_streams = 2;
  auto server = endpoint(sc);
  auto client = endpoint(config());
  auto [c, s] = connect_pair(server, client);
  ASSERT_TRUE(c && s);
  constexpr int kRounds = 12;
  auto echo = base::spawn(rt.executor(), [](std::shared_ptr<Connection> s) -> Task<int> {
    int served = 0;
    for (int i = 0; i < kRounds; ++i) {
      auto in = co_await s->accept_bi();
      if (!in) co_return served;
      uint8_t b[1];
      auto got = co_await in->recv->read_exact(b);
      if (!got) co_return served;
      auto st = co_await in->send->write_all(b);
      (void)st;
      (void)in->send->finish();
      ++served;
    }
    co_return served;
  }(s));
  run([](std::shared_ptr<Connection> c) -> Task<void> {
    for (int i = 0; i < kRounds; ++i) {
      auto st = co_await c->open_bi();
      EXPECT_TRUE(st) << i;
      if (!st) co_return;
      uint8_t b[1] = {static_cast<uint8_t>(i)};
      EXPECT_TRUE(co_await st->send->write_all(b));
      EXPECT_TRUE(st->send->finish());
      uint8_t back[1];
      EXPECT_TRUE(co_await st->recv->read_exact(back));
      EXPECT_EQ(back[0], b[0]);
      auto end = co_await st->recv->read_some(4);
      EXPECT_TRUE(end && end->empty());
    }
  }(c));
  EXPECT_EQ(run(echo.join()).value_or(-1), kRounds);
}

TEST_P(QuicSuite, AnAcceptGivenUpMidHandshakeDropsTheAttempt) {
  auto server = endpoint(config());
  auto quick = config();
  quick.transport.idle_timeout = std::chrono::milliseconds(600);
  auto client = endpoint(quick);
  // The server takes the attempt but gives up its handshake wait at once.
  auto giving_up = base::spawn(rt.executor(), [](std::shared_ptr<Endpoint> srv) -> Task<bool> {
    auto in = co_await srv->accept();
    if (!in) co_return false;
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(1));
    auto r = co_await (in->accept() || t.async_wait(asio::use_awaitable));
    co_return r.index() == 1;
  }(server));
  auto c = run(client->connect(addr(server), "server.test"));
  auto gave_up = run(giving_up.join());
  ASSERT_TRUE(gave_up.has_value());
  if (*gave_up) {
    // Either the dialler never completes, or it does and then loses the connection.
    if (c) {
      auto info = run((*c)->closed());
      (void)info;
    } else {
      SUCCEED() << c.error();
    }
  }
  // The endpoint still serves a new attempt.
  auto again = endpoint(config());
  auto [c2, s2] = connect_pair(server, again);
  EXPECT_TRUE(c2 && s2);
}


TEST_P(QuicSuite, WildcardBindAnswersFromTheAddressDialled) {
  auto wc = config();
  wc.bind_address = "0.0.0.0";
  auto server = endpoint(wc);
  auto client = endpoint(wc);
  auto [c, s] = connect_pair(server, client);
  ASSERT_TRUE(c && s);
  EXPECT_EQ(c->remote_address(), addr(server));
  run([](std::shared_ptr<Connection> c, std::shared_ptr<Connection> s) -> Task<void> {
    auto out = co_await c->open_uni();
    EXPECT_TRUE(out);
    if (!out) co_return;
    const uint8_t x[] = {4, 2};
    EXPECT_TRUE(co_await (*out)->write_all(x));
    auto in = co_await s->accept_uni();
    EXPECT_TRUE(in);
    if (!in) co_return;
    uint8_t got[2];
    EXPECT_TRUE(co_await (*in)->read_exact(got));
  }(c, s));
  EXPECT_GT(c->rtt().count(), 0);
}

TEST_P(QuicSuite, DatagramsToAPeerThatTakesNoneAreUnsupported) {
  auto none = config();
  none.transport.datagram_receive_buffer = 0;
  auto server = endpoint(none);
  auto client = endpoint(config());
  auto [c, s] = connect_pair(server, client);
  ASSERT_TRUE(c && s);
  EXPECT_EQ(c->max_datagram_size(), 0u);
  EXPECT_EQ(c->send_datagram(std::vector<uint8_t>(38)).error(), DatagramError::Unsupported);
}

INSTANTIATE_TEST_SUITE_P(Backends, QuicSuite,
                         ::testing::Values(Backend{"ngtcp2", real}, Backend{"sim", sim}),
                         [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace danvelo::net::quic

namespace danvelo::net::quic {
namespace {

// 127.0.0.1:`port`.
sockaddr_in loopback(uint16_t port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
  return at;
}

// A UDP socket bound to a free port of 127.0.0.1 whose reads give up after `timeout`; -1 when
// it could not be made.
struct LoopbackSocket {
  int fd = -1;
  uint16_t port = 0;
};
LoopbackSocket loopback_socket(timeval timeout) {
  LoopbackSocket out;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at = loopback(0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    if (fd >= 0) ::close(fd);
    return out;
  }
  socklen_t len = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  out.fd = fd;
  out.port = ntohs(at.sin_port);
  return out;
}

// Datagrams that are not QUIC (or are cut short) are dropped; the endpoint keeps serving.
TEST(QuicEndpoint, GarbageDatagramsAreIgnored) {
  base::Runtime rt{2};
  auto server = make_endpoint(rt.executor(), config());
  auto client = make_endpoint(rt.executor(), config());
  ASSERT_TRUE(server && client);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = loopback((*server)->local_port());
  std::minstd_rand rng(7);
  for (int i = 0; i < 300; ++i) {
    std::vector<uint8_t> junk(rng() % 1400);
    for (auto& b : junk) b = static_cast<uint8_t>(rng());
    if (i % 3 == 0 && !junk.empty()) junk[0] |= 0xc0;  // long header bit set
    if (i % 5 == 0 && junk.size() > 5) junk[1] = junk[2] = junk[3] = 0, junk[4] = 1;  // claims v1
    sendto(fd, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  ::close(fd);
  auto srv = *server;
  // The accepted connection is handed back, not dropped: dropping it closes it, which could
  // reach the client before its own handshake completes.
  auto accepted = base::spawn(rt.executor(), [](std::shared_ptr<Endpoint> ep) -> Task<std::shared_ptr<Connection>> {
    for (;;) {
      auto in = co_await ep->accept();
      if (!in) co_return nullptr;
      auto c = co_await in->accept();
      if (c) co_return *c;
    }
  }(srv));
  auto c = rt.block_on((*client)->connect("127.0.0.1:" + std::to_string(srv->local_port()), "server.test"));
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
  auto s = rt.block_on(accepted.join());
  EXPECT_TRUE(s.has_value() && *s);
  srv->close();
}

// Relays datagrams between one client and `server_port` on 127.0.0.1, keeping a copy of each in
// the order relayed. Once stopped, its socket (the address the server knows) can send again.
class Relay {
 public:
  struct Datagram {
    bool from_server;
    Bytes bytes;
  };

  explicit Relay(uint16_t server_port) : server_port_(server_port) {
    auto socket = loopback_socket(timeval{0, 20000});
    fd_ = socket.fd;
    port_ = socket.port;
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  size_t relayed() const {
    std::lock_guard lk(mu_);
    return relayed_.size();
  }
  // What was relayed so far, while relaying goes on.
  std::vector<Datagram> so_far() const {
    std::lock_guard lk(mu_);
    return relayed_;
  }
  // Ends the relaying; what was relayed stays as it is from then on.
  std::vector<Datagram> stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return relayed_;
  }
  // After stop: sends `datagram` to the server and gives its first answer (none within 10 s: empty).
  Bytes exchange(const Bytes& datagram) {
    const sockaddr_in server = loopback(server_port_);
    timeval guard{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    Bytes answer(2048);
    while (recv(fd_, answer.data(), answer.size(), MSG_DONTWAIT) > 0) {
    }
    sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
    ssize_t n = recv(fd_, answer.data(), answer.size(), 0);
    answer.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return answer;
  }

 private:
  void run() {
    sockaddr_in client{}, server = loopback(server_port_);
    uint8_t buf[2048];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      const bool from_server = from.sin_port == server.sin_port;
      if (!from_server) client = from;
      const sockaddr_in& to = from_server ? client : server;
      sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      std::lock_guard lk(mu_);
      relayed_.push_back({from_server, Bytes(buf, buf + n)});
    }
  }

  uint16_t server_port_, port_ = 0;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Datagram> relayed_;
  std::thread thread_;
};

// The client's connection through `relay` and the server's end of it; nulls when either failed.
std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>> connect_through(base::Runtime& rt,
                                                                                   const std::shared_ptr<Endpoint>& server,
                                                                                   const std::shared_ptr<Endpoint>& client,
                                                                                   const Relay& relay) {
  auto accepted = base::spawn(rt.executor(), accept_one(server));
  auto c = rt.block_on(client->connect("127.0.0.1:" + std::to_string(relay.port()), "server.test"));
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
  auto s = rt.block_on(accepted.join());
  if (!c || !s || !*s) return {nullptr, nullptr};
  return {*c, **s};
}

// Two endpoints with the default configuration and a connection between them through a relay
// that records every datagram.
class RelayedConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = make_endpoint(rt.executor(), config());
    auto client = make_endpoint(rt.executor(), config());
    ASSERT_TRUE(server && client);
    server_ = *server;
    client_ = *client;
    relay_ = std::make_unique<Relay>(server_->local_port());
    std::tie(c, s) = connect_through(rt, server_, client_, *relay_);
    ASSERT_TRUE(c && s);
  }

  base::Runtime rt{2};
  std::shared_ptr<Endpoint> server_, client_;
  std::unique_ptr<Relay> relay_;
  std::shared_ptr<Connection> c, s;
};

// Both sides closing at once each answer the other's close while closing: the answers back off,
// so the two closes do not echo each other until the closing period ends.
TEST_F(RelayedConnection, ClosingAtOnceDoesNotEchoCloses) {
  Relay& relay = *relay_;
  std::this_thread::sleep_for(100ms);  // handshake acknowledgements settle
  const size_t before = relay.relayed();
  c->close(0, "done");
  s->close(0, "done");
  rt.block_on(c->closed());
  rt.block_on(s->closed());
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(relay.relayed() - before, 40u);
}

// The acknowledgement of a lone packet waits for the answer and goes in its packet: the server
// (a ride of 300 ms) answers a ping 5 ms after reading it in one datagram. A message with no
// answer is acknowledged on its own once the ride is over, not before.
TEST(QuicEndpoint, ALonePacketsAcknowledgementRidesWithTheAnswer) {
  base::Runtime rt{2};
  auto sc = config();
  sc.transport.ack_ride = 300ms;
  sc.transport.keep_alive = 0ms;
  auto cc = config();
  cc.transport.keep_alive = 0ms;
  auto server = make_endpoint(rt.executor(), sc);
  auto client = make_endpoint(rt.executor(), cc);
  ASSERT_TRUE(server && client);
  Relay relay((*server)->local_port());
  auto [c, s] = connect_through(rt, *server, *client, relay);
  ASSERT_TRUE(c && s);
  std::this_thread::sleep_for(500ms);  // the handshake's acknowledgements settle
  auto from_server = [&relay] {
    size_t n = 0;
    for (const auto& d : relay.so_far()) n += d.from_server ? 1 : 0;
    return n;
  };

  std::optional<BiStream> served;
  auto answering = base::spawn(rt.executor(), [](std::shared_ptr<Connection> conn, std::optional<BiStream>* keep) -> Task<bool> {
    auto st = co_await conn->accept_bi();
    if (!st) co_return false;
    uint8_t got[1];
    if (!co_await st->recv->read_exact(got)) co_return false;
    co_await base::sleep_for(5ms);
    const uint8_t pong[] = {'q'};
    const bool sent = static_cast<bool>(co_await st->send->write_all(pong));
    *keep = std::move(*st);
    co_return sent;
  }(s, &served));
  const size_t before = from_server();
  auto stream = rt.block_on([](std::shared_ptr<Connection> conn) -> Task<std::optional<BiStream>> {
    auto st = co_await conn->open_bi();
    if (!st) co_return std::nullopt;
    const uint8_t ping[] = {'p'};
    if (!co_await st->send->write_all(ping)) co_return std::nullopt;
    uint8_t back[1];
    if (!co_await st->recv->read_exact(back)) co_return std::nullopt;
    co_return std::move(*st);
  }(c));
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE(rt.block_on(answering.join()));
  EXPECT_EQ(from_server() - before, 1u) << "the answer carries the acknowledgement";

  const size_t quiet = from_server();
  const uint8_t more[] = {'x'};
  ASSERT_TRUE(rt.block_on(stream->send->write_all(more)));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(from_server(), quiet) << "acknowledged before the ride was over";
  for (int i = 0; i < 500 && from_server() == quiet; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(from_server() - quiet, 1u);
  c->close(0, "done");
  s->close(0, "done");
}

// Bulk data goes in packets as large as the path was shown to carry: each side probes the path
// (up to 1472 bytes, a 1500-byte IPv4 path) once the handshake is done, and a stream's packets
// then fill the probed size instead of the 1200-byte minimum.
TEST_F(RelayedConnection, BulkDataFillsThePathsProbedPacketSize) {
  constexpr size_t kLargest = 1472;
  Relay& relay = *relay_;
  // The client's largest probe, then a packet from the server after it (its acknowledgement).
  auto probed = [&relay] {
    const auto seen = relay.so_far();
    auto probe = std::find_if(seen.begin(), seen.end(), [](const auto& d) { return !d.from_server && d.bytes.size() == kLargest; });
    return probe != seen.end() && std::any_of(probe, seen.end(), [](const auto& d) { return d.from_server; });
  };
  for (int i = 0; i < 1000 && !probed(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(probed());
  const size_t before = relay.relayed();

  constexpr size_t kBytes = 1 << 20;
  auto received = base::spawn(rt.executor(), [](std::shared_ptr<Connection> conn) -> Task<size_t> {
    auto st = co_await conn->accept_uni();
    if (!st) co_return 0;
    size_t got = 0;
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = co_await (*st)->read_into(buf);
      if (!n || *n == 0) co_return got;
      got += *n;
    }
  }(s));
  ASSERT_TRUE(rt.block_on([](std::shared_ptr<Connection> conn) -> Task<bool> {
    auto st = co_await conn->open_uni();
    if (!st) co_return false;
    const std::vector<uint8_t> data(kBytes, 0x5a);
    if (!co_await (*st)->write_all(data)) co_return false;
    co_return static_cast<bool>((*st)->finish());
  }(c)));
  EXPECT_EQ(rt.block_on(received.join()), kBytes);

  const auto seen = relay.so_far();
  size_t full = 0, larger = 0;
  for (size_t i = before; i < seen.size(); ++i) {
    if (seen[i].from_server) continue;
    full += seen[i].bytes.size() == kLargest ? 1 : 0;
    larger += seen[i].bytes.size() > kLargest ? 1 : 0;
  }
  EXPECT_EQ(larger, 0u);
  EXPECT_GE(full, kBytes / kLargest * 9 / 10) << "the stream's packets fill the probed size";
  c->close(0, "done");
  s->close(0, "done");
}

// The token length of a datagram that starts with a v1 Initial; 0 for anything else.
size_t initial_token_length(std::span<const uint8_t> b) {
  if (b.size() < 7 || (b[0] & 0xf0) != 0xc0) return 0;  // long header, type Initial
  size_t at = 5;
  for (int cid = 0; cid < 2; ++cid) {
    if (at >= b.size()) return 0;
    at += 1 + b[at];
  }
  if (at >= b.size()) return 0;
  const size_t len_bytes = size_t{1} << (b[at] >> 6);
  if (at + len_bytes > b.size()) return 0;
  uint64_t v = b[at] & 0x3f;
  for (size_t i = 1; i < len_bytes; ++i) v = (v << 8) | b[at + i];
  return static_cast<size_t>(v);
}

// Relays one client's datagrams to `server_port` on 127.0.0.1 from one socket; with `switch_at_token`,
// from the client's first Initial that carries a token (its answer to a Retry) on, from another,
// as a host would that sends with somebody else's address. The server's answers on either
// socket go back to the client.
class SwitchingRelay {
 public:
  SwitchingRelay(uint16_t server_port, bool switch_at_token) : server_port_(server_port), switch_at_token_(switch_at_token) {
    const auto first = loopback_socket(timeval{0, 20000});
    fds_[0] = first.fd;
    fds_[1] = loopback_socket(timeval{0, 20000}).fd;
    port_ = first.port;
    thread_ = std::thread([this] { run(); });
  }
  ~SwitchingRelay() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void run() {
    sockaddr_in client{}, server = loopback(server_port_);
    bool switched = false;
    uint8_t buf[2048];
    while (!stop_) {
      for (int fd : fds_) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        if (from.sin_port == server.sin_port) {
          sendto(fds_[0], buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&client), sizeof client);
        } else {
          client = from;
          switched = switched || (switch_at_token_ && initial_token_length(std::span<const uint8_t>(buf, static_cast<size_t>(n))) > 0);
          int out = switched ? fds_[1] : fds_[0];
          sendto(out, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  uint16_t server_port_, port_ = 0;
  bool switch_at_token_;
  int fds_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An Initial without a token gets a Retry and leaves no attempt behind, however often it comes;
// the token is good only from the address it was issued to, so a host sending with another's
// address gets no attempt either. Only a client that answered the Retry from its own address does.
// Refuses every attempt `ep` hands out, counting them, until the endpoint closes.
Task<int> refuse_every_attempt(std::shared_ptr<Endpoint> ep, std::atomic<int>* n) {
  for (;;) {
    auto in = co_await ep->accept();
    if (!in) co_return 0;
    ++*n;
    in->refuse();
  }
}

TEST(QuicEndpoint, InitialsAreValidatedByRetryBeforeAnyAttempt) {
  base::Runtime rt{2};
  auto server = make_endpoint(rt.executor(), config());
  ASSERT_TRUE(server);
  std::atomic<int> attempts{0};
  auto refuser = base::spawn(rt.executor(), refuse_every_attempt(*server, &attempts));
  sockaddr_in to = loopback((*server)->local_port());

  // 1. A client's first Initial, caught on a plain socket and sent again and again from there.
  {
    auto caught = loopback_socket(timeval{10, 0});  // a hang guard: every copy is answered
    ASSERT_GE(caught.fd, 0);
    const int sink = caught.fd;
    auto client = make_endpoint(rt.executor(), config());
    ASSERT_TRUE(client);
    auto dial = base::spawn(rt.executor(), (*client)->connect("127.0.0.1:" + std::to_string(caught.port), "server.test"));
    std::vector<uint8_t> initial(1500);
    ssize_t n = recv(sink, initial.data(), initial.size(), 0);
    ASSERT_GE(n, 1200);
    initial.resize(static_cast<size_t>(n));
    constexpr int kCopies = 50;
    int retries = 0;
    for (int i = 0; i < kCopies; ++i) {
      sendto(sink, initial.data(), initial.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      // The sink also gets the dialling client's own retransmissions: only the server's replies count.
      for (;;) {
        uint8_t reply[1500];
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        ssize_t r = recvfrom(sink, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (r <= 0) break;
        if (from.sin_port != to.sin_port) continue;
        if ((reply[0] & 0xf0) == 0xf0) ++retries;  // long header, type Retry
        break;
      }
    }
    EXPECT_EQ(retries, kCopies);
    (*client)->close();
    (void)rt.block_on(dial.join());
    ::close(sink);
  }
  EXPECT_EQ(attempts.load(), 0);

  // 2. The client's Initial with its token arrives from another address than the Retry went to.
  {
    SwitchingRelay spoofing((*server)->local_port(), true);
    auto client = make_endpoint(rt.executor(), config());
    ASSERT_TRUE(client);
    auto c = rt.block_on((*client)->connect(spoofing.address(), "server.test"));
    ASSERT_FALSE(c.has_value());
    EXPECT_NE(c.error().find("transport error 0xb"), std::string::npos) << c.error();  // INVALID_TOKEN
  }
  EXPECT_EQ(attempts.load(), 0);

  // 3. Through the same relay without the switch the attempt reaches the accept loop.
  {
    SwitchingRelay straight((*server)->local_port(), false);
    auto client = make_endpoint(rt.executor(), config());
    ASSERT_TRUE(client);
    auto c = rt.block_on((*client)->connect(straight.address(), "server.test"));
    ASSERT_FALSE(c.has_value());
    EXPECT_NE(c.error().find("transport error 0x2"), std::string::npos) << c.error();
  }
  EXPECT_EQ(attempts.load(), 1);
  (*server)->close();
  (void)rt.block_on(refuser.join());
}


// A refused attempt's Initial that comes again (a retransmission the refusal overtook, or a copy)
// still carries a good token: it gets the same close again and is no second attempt.
TEST(QuicEndpoint, ARefusedAttemptsInitialComingAgainGetsTheSameClose) {
  base::Runtime rt{2};
  auto server = make_endpoint(rt.executor(), config());
  ASSERT_TRUE(server);
  std::atomic<int> attempts{0};
  auto refuser = base::spawn(rt.executor(), refuse_every_attempt(*server, &attempts));
  Relay relay((*server)->local_port());
  {
    auto client = make_endpoint(rt.executor(), config());
    ASSERT_TRUE(client);
    auto c = rt.block_on((*client)->connect("127.0.0.1:" + std::to_string(relay.port()), "server.test"));
    ASSERT_FALSE(c.has_value());
    EXPECT_NE(c.error().find("transport error 0x2"), std::string::npos) << c.error();
  }
  const auto relayed = relay.stop();
  ASSERT_EQ(attempts.load(), 1);
  // The Retry, the client's Initial with the token after it, and the server's close for that.
  auto is_retry = [](const Relay::Datagram& d) { return d.from_server && (d.bytes[0] & 0xf0) == 0xf0; };
  auto retry = std::ranges::find_if(relayed, is_retry);
  ASSERT_NE(retry, relayed.end());
  // The client may still retransmit its first, tokenless Initial after the Retry: take the one
  // that answers it.
  auto with_token = std::find_if(retry, relayed.end(), [](const auto& d) { return !d.from_server && initial_token_length(d.bytes) > 0; });
  ASSERT_NE(with_token, relayed.end());
  auto close = std::find_if(with_token, relayed.end(), [&](const auto& d) { return d.from_server && !is_retry(d); });
  ASSERT_NE(close, relayed.end());
  for (int copy = 0; copy < 3; ++copy) EXPECT_EQ(relay.exchange(with_token->bytes), close->bytes) << "copy " << copy;
  EXPECT_EQ(attempts.load(), 1);
  (*server)->close();
  (void)rt.block_on(refuser.join());
}

// An accepted connection with a small initial window takes no more than that until it is opened.
TEST(QuicEndpoint, ASmallInitialReceiveWindowHoldsTheSenderUntilOpened) {
  base::Runtime rt{2};
  auto sc = config();
  sc.transport.initial_server_receive_window = 64 * 1024;
  auto server = make_endpoint(rt.executor(), sc);
  auto cc = config();
  cc.transport.send_window = 128 * 1024;  // a write returns once the bytes it leaves held fit this
  auto client = make_endpoint(rt.executor(), cc);
  ASSERT_TRUE(server && client);
  auto accepted = base::spawn(rt.executor(), [](std::shared_ptr<Endpoint> ep) -> Task<std::shared_ptr<Connection>> {
    auto in = co_await ep->accept();
    if (!in) co_return nullptr;
    auto c = co_await in->accept();
    co_return c ? *c : nullptr;
  }(*server));
  auto c = rt.block_on((*client)->connect("127.0.0.1:" + std::to_string((*server)->local_port()), "server.test"));
  ASSERT_TRUE(c.has_value()) << c.error();
  auto s = rt.block_on(accepted.join());
  ASSERT_TRUE(s && *s);
  auto stream = rt.block_on((*c)->open_uni());
  ASSERT_TRUE(stream);
  std::shared_ptr<SendStream> send = std::move(*stream);
  const std::vector<uint8_t> data(512 * 1024, 7);
  std::atomic<bool> written{false};
  auto writer = base::spawn(rt.executor(), [](std::shared_ptr<SendStream> st, const std::vector<uint8_t>* d,
                                              std::atomic<bool>* done) -> Task<Status> {
    auto r = co_await st->write_all(*d);
    done->store(true);
    co_return r;
  }(send, &data, &written));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(written.load()) << "512 KiB went into a 64 KiB window";
  (*s)->open_receive_window();
  auto done = rt.block_on(writer.join());
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->has_value());
  EXPECT_TRUE(written.load());
}

// An Initial of an unknown version gets a version negotiation packet listing QUIC v1.
TEST(QuicEndpoint, UnknownVersionGetsVersionNegotiation) {
  base::Runtime rt{1};
  auto ep = make_endpoint(rt.executor(), config());
  ASSERT_TRUE(ep.has_value());
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to = loopback((*ep)->local_port());
  std::vector<uint8_t> pkt(1200, 0);
  pkt[0] = 0xc0;
  pkt[1] = 0x1a; pkt[2] = 0x2a; pkt[3] = 0x3a; pkt[4] = 0x4a;  // not a version we speak
  pkt[5] = 8;                                                   // dcid
  for (int i = 0; i < 8; ++i) pkt[6 + i] = static_cast<uint8_t>(0x10 + i);
  pkt[14] = 4;                                                  // scid
  for (int i = 0; i < 4; ++i) pkt[15 + i] = static_cast<uint8_t>(0x20 + i);
  ASSERT_EQ(sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1200);
  uint8_t buf[1500];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  ASSERT_GT(n, 7);
  EXPECT_EQ(buf[0] & 0x80, 0x80);
  EXPECT_EQ(buf[1] | buf[2] | buf[3] | buf[4], 0);  // version 0: negotiation
  // The answer goes back to our connection ids, swapped.
  ASSERT_EQ(buf[5], 4);
  EXPECT_EQ(buf[6], 0x20);
  bool lists_v1 = false;
  size_t off = 6 + 4 + 1 + buf[6 + 4];
  for (; off + 4 <= static_cast<size_t>(n); off += 4)
    if (buf[off] == 0 && buf[off + 1] == 0 && buf[off + 2] == 0 && buf[off + 3] == 1) lists_v1 = true;
  EXPECT_TRUE(lists_v1);
}

}  // namespace
}  // namespace danvelo::net::quic

namespace danvelo::net::quic {
namespace {

// The attempts the endpoint holds before anyone takes them up are at their limit (70 dials that
// nobody accepts, from 70 addresses of one standing); a newcomer of another standing then dials.
// It takes the place of a held attempt when those stand below it or churned (0), else it is
// dropped; every drop is reported.
TEST(QuicEndpoint, AFullHoldMakesRoomForANewcomerOnlyOverLowerStandingOrChurnedSources) {
  struct Case {
    uint8_t held, newcomer;
    bool admitted;
  };
  for (const Case& c : {Case{0, 1, true}, Case{1, 3, true}, Case{1, 1, false}, Case{3, 1, false}}) {
    SCOPED_TRACE(testing::Message() << "held " << int(c.held) << ", newcomer " << int(c.newcomer));
    base::Runtime rt{3};
    const std::string newcomer_ip = "127.0.0.200";
    std::mutex mu;
    std::vector<std::pair<std::string, bool>> drops;
    auto sc = config();
    sc.source_standing = [&](const std::string& ip) { return ip == newcomer_ip ? c.newcomer : c.held; };
    sc.on_attempt_dropped = [&](const std::string& ip, bool held) {
      std::lock_guard lock(mu);
      drops.emplace_back(ip, held);
    };
    auto made = make_endpoint(rt.executor(), sc);
    ASSERT_TRUE(made);
    auto server = *made;
    const std::string target = "127.0.0.1:" + std::to_string(server->local_port());
    std::vector<std::shared_ptr<Endpoint>> clients;
    std::vector<base::TaskHandle<Result<std::shared_ptr<Connection>>>> dials;
    auto dial_from = [&](const std::string& ip) {
      auto cc = config();
      cc.bind_address = ip;
      cc.transport.idle_timeout = 4s;
      auto e = make_endpoint(rt.executor(), cc);
      ASSERT_TRUE(e) << ip;
      clients.push_back(*e);
      dials.push_back(base::spawn(rt.executor(), (*e)->connect(target, "server.test")));
    };
    for (int i = 0; i < 70; ++i) dial_from("127.0.0." + std::to_string(10 + i));
    auto dropped = [&] {
      std::lock_guard lock(mu);
      return drops.size();
    };
    for (int i = 0; i < 5000 && dropped() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GT(dropped(), 0u) << "the hold never filled";
    dial_from(newcomer_ip);

    // Everything held, taken up one by one (and kept, so nothing frees a place) until none is left.
    std::vector<std::unique_ptr<Incoming>> taken;
    bool newcomer_held = false;
    for (;;) {
      auto next = rt.block_on([](std::shared_ptr<Endpoint> srv) -> Task<std::unique_ptr<Incoming>> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer t(co_await asio::this_coro::executor, 2s);
        auto r = co_await (srv->accept() || t.async_wait(asio::use_awaitable));
        if (r.index() == 0) co_return std::move(std::get<0>(r));
        co_return nullptr;
      }(server));
      if (!next) break;
      newcomer_held = newcomer_held || next->remote_ip() == newcomer_ip;
      taken.push_back(std::move(next));
    }
    EXPECT_EQ(newcomer_held, c.admitted);
    std::lock_guard lock(mu);
    const bool newcomer_dropped = std::ranges::any_of(drops, [&](const auto& d) { return d.first == newcomer_ip && !d.second; });
    EXPECT_EQ(newcomer_dropped, !c.admitted);
    taken.clear();
    server->close();
    for (auto& e : clients) e->close();
    for (auto& d : dials) (void)rt.block_on(d.join());
  }
}

}  // namespace
}  // namespace danvelo::net::quic

namespace danvelo::net::quic {
namespace {

// A datagram that no connection takes, arriving from the address a dial waits on (its network is
// back, or the peer dials too), is told to the endpoint's owner; one from another address is not.
// Once the dialled peer answered the handshake, its stray datagrams no longer tell that the dial
// waits on it. Every stray datagram is told as such, whatever its source.
TEST(QuicEndpoint, ADatagramFromTheAddressADialWaitsOnIsTold) {
  base::Runtime rt{2};
  std::mutex mu;
  std::vector<std::string> heard, stray_from;
  EndpointConfig c = config();
  c.on_dialled_peer_heard = [&](const std::string& ip) {
    std::lock_guard lock(mu);
    heard.push_back(ip);
  };
  c.on_stray_datagram = [&](const std::string& ip) {
    std::lock_guard lock(mu);
    stray_from.push_back(ip);
  };
  auto client = make_endpoint(rt.executor(), c);
  ASSERT_TRUE(client.has_value());
  auto silent = loopback_socket({5, 0});  // a peer that never answers the handshake
  ASSERT_GE(silent.fd, 0);
  int other = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in other_at{};
  other_at.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.2", &other_at.sin_addr);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&other_at), sizeof other_at), 0);

  auto dial = base::spawn(rt.executor(), (*client)->connect("127.0.0.1:" + std::to_string(silent.port), "server.test"));
  uint8_t buf[2048];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ASSERT_GT(::recvfrom(silent.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len), 0) << "no Initial";
  // Short-header packets for no connection of the endpoint's: first from another address, then
  // from the dialled one.
  std::vector<uint8_t> stray(40, 0x5a);
  stray[0] = 0x40;
  ASSERT_EQ(::sendto(other, stray.data(), stray.size(), 0, reinterpret_cast<sockaddr*>(&from), len), 40);
  ASSERT_EQ(::sendto(silent.fd, stray.data(), stray.size(), 0, reinterpret_cast<sockaddr*>(&from), len), 40);
  const auto guard = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (!heard.empty()) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), guard) << "the dialled peer's datagram was not told";
    std::this_thread::sleep_for(2ms);
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(heard, std::vector<std::string>{"127.0.0.1"});
  }
  // The peer answers the handshake (a packet to the connection id the dial chose: the Initial's
  // source id), then sends a stray datagram, then another address does.
  const size_t dcid_len = buf[5];
  const size_t scid_len = buf[6 + dcid_len];
  std::vector<uint8_t> answer(40, 0x33);
  answer[0] = 0x40;
  std::memcpy(answer.data() + 1, buf + 7 + dcid_len, scid_len);
  ASSERT_EQ(::sendto(silent.fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len), 40);
  ASSERT_EQ(::sendto(silent.fd, stray.data(), stray.size(), 0, reinterpret_cast<sockaddr*>(&from), len), 40);
  ASSERT_EQ(::sendto(other, stray.data(), stray.size(), 0, reinterpret_cast<sockaddr*>(&from), len), 40);
  for (const auto until = std::chrono::steady_clock::now() + 10s;;) {
    {
      std::lock_guard lock(mu);
      if (stray_from.size() >= 4) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the stray datagrams were not told";
    std::this_thread::sleep_for(2ms);
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(heard, std::vector<std::string>{"127.0.0.1"}) << "told as waited on after the peer answered";
    EXPECT_EQ(stray_from, (std::vector<std::string>{"127.0.0.2", "127.0.0.1", "127.0.0.1", "127.0.0.2"}));
  }
  (*client)->close();
  auto ended = rt.block_on(dial.join());
  ASSERT_TRUE(ended.has_value());
  EXPECT_FALSE(ended->has_value()) << "the dial got a connection from a silent peer";
  ::close(other);
  ::close(silent.fd);
}

}  // namespace
}  // namespace danvelo::net::quic
