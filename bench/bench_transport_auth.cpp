// Loopback QUIC connect + TLS + both identity proofs, p50/p99 over N runs, beside the QUIC
// handshake alone, alternating so both see the same load. Target: authentication adds under 1 ms
// at p50.
// Usage: bench_transport_auth [--runs N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include <unistd.h>

#include "base/async_pool.h"
#include "base/async_task.h"
#include "pairing/trusted_store.h"
#include "platform/sim/sim_key_protection.h"
#include "transport/transport_auth.h"
#include "transport/transport_endpoint.h"
#include "bench_stats.h"

using namespace danvelo;
using namespace danvelo::transport;
using namespace std::chrono;
using base::Task;
using net::quic::Connection;
using net::quic::Endpoint;

using danvelo::bench::percentile;

namespace {

double ms(nanoseconds d) { return duration<double, std::milli>(d).count(); }

struct Device {
  std::filesystem::path dir;
  std::shared_ptr<identity::IdentityStore> identity;
  std::shared_ptr<pairing::TrustedDeviceStore> store;
};

Device make_device(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  platform::sim::SimKeyProtection protection;
  Device d{dir, nullptr, nullptr};
  d.identity = std::make_shared<identity::IdentityStore>(*identity::load_or_create_identity(dir, protection));
  d.store = *pairing::load_trusted_store(dir);
  return d;
}

// One connection, and with `authenticate` both proofs; false on any failure.
Task<bool> run_once(std::shared_ptr<Endpoint> server, std::shared_ptr<Endpoint> client, Device* a, Device* b, bool authenticate) {
  auto ex = co_await asio::this_coro::executor;
  // The accepting side keeps its end open until the dialler is done, as the control hello would.
  auto accepted = base::spawn(ex, [](std::shared_ptr<Endpoint> s, Device* d, bool auth) -> Task<std::shared_ptr<Connection>> {
    auto in = co_await s->accept();
    if (!in) co_return nullptr;
    auto conn = co_await in->accept();
    if (!conn) std::fprintf(stderr, "accept: %s\n", conn.error().c_str());
    if (!conn) co_return nullptr;
    if (!auth) co_return *conn;
    auto peer = co_await authenticate_as_responder(**conn, *d->identity, *d->store);
    if (!peer) std::fprintf(stderr, "responder: %s\n", format_transport_auth_error(peer.error()).c_str());
    co_return peer ? *conn : nullptr;
  }(server, b, authenticate));
  auto conn = co_await client->connect("127.0.0.1:" + std::to_string(server->local_port()), std::string(kTransportServerName));
  if (!conn) std::fprintf(stderr, "connect: %s\n", conn.error().c_str());
  if (!conn) co_return false;
  bool ok = true;
  if (authenticate) {
    auto peer = co_await authenticate_as_initiator(**conn, *a->identity, *a->store);
    if (!peer) std::fprintf(stderr, "initiator: %s\n", format_transport_auth_error(peer.error()).c_str());
    ok = peer.has_value();
  }
  auto done = co_await accepted.join();
  (*conn)->close(0, "bench");
  const bool served = done && *done != nullptr;
  if (served) (**done).close(0, "bench");
  co_return ok && served;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 200;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  auto root = std::filesystem::temp_directory_path() / ("danvelo-bench-auth-" + std::to_string(::getpid()));
  Device a = make_device(root / "a"), b = make_device(root / "b");
  (void)pairing::save_trusted_device(*a.store, identity::device_public_identity(*b.identity)->public_key, "B", 1);
  (void)pairing::save_trusted_device(*b.store, identity::device_public_identity(*a.identity)->public_key, "A", 1);

  base::Runtime rt(2);
  auto server = build_transport_endpoint(rt.executor(), {}, "127.0.0.1", 0);
  auto client = build_transport_endpoint(rt.executor(), {}, "127.0.0.1", 0);
  if (!server || !client) {
    std::fprintf(stderr, "endpoint: %s\n", (server ? client.error() : server.error()).c_str());
    return 1;
  }
  std::vector<double> plain, authed;
  int failures = 0;
  for (int i = 0; i < runs * 2; ++i) {
    const bool auth = i % 2 == 1;
    auto t0 = steady_clock::now();
    bool ok = rt.block_on(run_once(server->endpoint, client->endpoint, &a, &b, auth));
    auto t = ms(steady_clock::now() - t0);
    if (!ok) {
      ++failures;
      continue;
    }
    (auth ? authed : plain).push_back(t);
  }
  std::filesystem::remove_all(root);
  if (plain.empty() || authed.empty()) {
    std::fprintf(stderr, "no successful runs\n");
    return 1;
  }
  std::printf("loopback connect, %d runs each (%d failed)\n", runs, failures);
  std::printf("  QUIC + TLS handshake alone        p50 %7.3f ms  p99 %7.3f ms  min %7.3f ms\n", percentile(plain, 0.5),
              percentile(plain, 0.99), percentile(plain, 0));
  std::printf("  handshake + both identity proofs  p50 %7.3f ms  p99 %7.3f ms  min %7.3f ms\n", percentile(authed, 0.5),
              percentile(authed, 0.99), percentile(authed, 0));
  std::printf("  authentication adds               p50 %7.3f ms  (target < 1 ms)\n", percentile(authed, 0.5) - percentile(plain, 0.5));
  return 0;
}
