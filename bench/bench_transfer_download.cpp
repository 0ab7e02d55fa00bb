// One file download between two transfer endpoints on loopback (127.0.0.1 serving, 127.0.0.2
// downloading, the same port), MB/s from the save call to the renamed file, beside the QUIC
// layer's bare single stream between the same two addresses with the same settings in the same
// run (target: at least 0.8x of the bare stream).
// Usage: bench_transfer_download [--bytes N] [--runs N] [--dir D]   (default 1 GiB, 3 runs, the
// system temp folder; the best run counts). The file lands in D: on a slow disk its write speed
// bounds the download.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/async_pool.h"
#include "base/async_task.h"
#include "diagnostics/log.h"
#include "identity/identity_store.h"
#include "pairing/trusted_store.h"
#include "platform/sim/sim_key_protection.h"
#include "platform/sim/sim_platform.h"
#include "transfer/net/transfer_download.h"
#include "transfer/net/transfer_endpoint.h"
#include "transfer/transfer_cache.h"
#include "transport/transport_service.h"

using namespace danvelo;
using namespace std::chrono;
using base::Task;
namespace fs = std::filesystem;

namespace {

double mb_per_s(uint64_t bytes, nanoseconds d) { return static_cast<double>(bytes) / 1e6 / duration<double>(d).count(); }

// The bare stream: the server writes `bytes` on one stream, the client reads to the end.
double bare_stream(base::Runtime& rt, uint64_t bytes) {
  auto sc = transfer::transfer_endpoint_config("127.0.0.1", 0);
  auto server = *net::quic::make_endpoint(rt.executor(), sc);
  auto cc = transfer::transfer_endpoint_config("127.0.0.2", server->local_port());
  auto client = *net::quic::make_endpoint(rt.executor(), cc);
  asio::co_spawn(rt.executor(), [](std::shared_ptr<net::quic::Endpoint> s, uint64_t n) -> Task<void> {
    auto in = co_await s->accept();
    if (!in) co_return;
    auto c = co_await in->accept();
    if (!c) co_return;
    auto stream = co_await (*c)->accept_bi();
    if (!stream) co_return;
    std::vector<uint8_t> chunk(256 * 1024, 0x5a);
    for (uint64_t sent = 0; sent < n;) {
      const size_t k = static_cast<size_t>(std::min<uint64_t>(chunk.size(), n - sent));
      if (!co_await stream->send->write_all(std::span<const uint8_t>(chunk.data(), k))) co_return;
      sent += k;
    }
    (void)stream->send->finish();
    (void)co_await (*c)->closed();  // the client closes once it has read everything
  }(server, bytes), asio::detached);
  const auto start = steady_clock::now();
  uint64_t got = rt.block_on([](std::shared_ptr<net::quic::Endpoint> c, std::string addr) -> Task<uint64_t> {
    auto conn = co_await c->connect(addr, std::string(transfer::kTransferServerName));
    if (!conn) co_return 0;
    auto stream = co_await (*conn)->open_bi();
    if (!stream) co_return 0;
    (void)co_await stream->send->write_all(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("x"), 1));
    uint64_t total = 0;
    for (;;) {
      auto part = co_await stream->recv->read_some(256 * 1024);
      if (!part || part->empty()) break;
      total += part->size();
    }
    co_return total;
  }(client, "127.0.0.1:" + std::to_string(server->local_port())));
  const auto took = steady_clock::now() - start;
  server->close();
  client->close();
  if (got != bytes) std::fprintf(stderr, "bare stream: received %llu of %llu bytes\n", (unsigned long long)got, (unsigned long long)bytes);
  return mb_per_s(got, took);
}

struct Side {
  fs::path dir;
  std::shared_ptr<identity::IdentityStore> identity;
  std::shared_ptr<pairing::TrustedDeviceStore> store;
  std::shared_ptr<transfer::TransferCache> cache;
  transport::TransportServiceHandle transport;
  transfer::TransferEndpointHandle state;
  std::string id;
  Side(base::Runtime& rt, fs::path d) : dir(std::move(d)) {
    fs::create_directories(dir);
    platform::sim::SimKeyProtection protection;
    identity = std::make_shared<identity::IdentityStore>(*identity::load_or_create_identity(dir, protection, base::system_clock()));
    store = *pairing::load_trusted_store(dir);
    cache = *transfer::load_transfer_cache(dir);
    transport = std::make_shared<transport::TransportService>(rt.executor(), nullptr, identity, nullptr);
    id = identity::device_identity_summary(*identity)->device_id;
  }
  void session_with(const Side& peer, const std::string& ip) {
    transport::TransportSession s;
    s.session_id = "s";
    s.state = transport::TransportSessionState::Authenticated;
    s.remote_address = ip + ":24816";
    s.remote_device_id = peer.id;
    (*transport->sessions.lock())->insert_or_assign(s.session_id, s);
    (*transport->live.lock())->insert_or_assign(s.session_id, transport::SessionHandles{});
    (void)pairing::save_trusted_device(*store, identity::device_public_identity(*peer.identity)->public_key, "peer", 1);
  }
  void start(base::Runtime& rt, const std::string& ip, uint16_t port) {
    transfer::TransferEndpointOptions o;
    o.bind_address = ip;
    o.port = port;
    state = std::make_shared<transfer::TransferEndpointState>(rt.executor(), nullptr, identity, store, transport, cache, o);
    transfer::spawn_transfer_endpoint_task(state);
    while (!transfer::transfer_endpoint_snapshot(*state)) std::this_thread::sleep_for(milliseconds(1));
  }
};

}  // namespace

int main(int argc, char** argv) {
  uint64_t bytes = 1ull << 30;
  int runs = 3;
  fs::path base_dir = fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--bytes")) bytes = std::stoull(argv[i + 1]);
    if (!std::strcmp(argv[i], "--runs")) runs = std::stoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--dir")) base_dir = argv[i + 1];
  }
  auto sim = platform::sim::install_sim_platform();
  const fs::path root = base_dir / ("danvelo-bench-transfer-" + std::to_string(::getpid()));
  sim.env->set("CHRONIK_DIR", (root / "logs").string());
  diagnostics::reset_logging_for_test();
  base::Runtime rt(2);

  Side a(rt, root / "a"), b(rt, root / "b");
  a.session_with(b, "127.0.0.2");
  b.session_with(a, "127.0.0.1");
  a.start(rt, "127.0.0.1", 0);
  const uint16_t port = transfer::transfer_endpoint_snapshot(*a.state)->local_port();
  b.start(rt, "127.0.0.2", port);

  // The offered file: written once, copied into A's cache, its record offered to B.
  const fs::path source = root / "source.bin";
  {
    std::ofstream out(source, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
    for (uint64_t left = bytes; left > 0;) {
      const size_t k = static_cast<size_t>(std::min<uint64_t>(block.size(), left));
      out.write(block.data(), static_cast<std::streamsize>(k));
      left -= k;
    }
  }
  auto info = transfer::copy_into_cache(*a.cache, source.string(), a.id, "A");
  if (!info) {
    std::fprintf(stderr, "upload failed: %s\n", info.error().c_str());
    return 1;
  }
  fs::remove(source);
  auto offer = *info;
  offer.cache_path.clear();
  offer.source_path.clear();
  transfer::insert_shared_file(*b.cache, offer);

  double best_bare = 0, best_download = 0;
  for (int r = 0; r < runs; ++r) {
    best_bare = std::max(best_bare, bare_stream(rt, bytes));
    const auto start = steady_clock::now();
    auto saved = rt.block_on(transfer::save_transfer_file_body(b.state, b.cache, b.transport, nullptr,
                                                               transfer::SaveRequest{offer.file_id, offer.uploader_device_id, (root / "down").string(), false, true}));
    const auto took = steady_clock::now() - start;
    if (!saved) {
      std::fprintf(stderr, "download failed: %s\n", saved.error().c_str());
      return 1;
    }
    best_download = std::max(best_download, mb_per_s(bytes, took));
    fs::remove(*saved);
  }
  std::printf("bytes=%llu runs=%d\n", (unsigned long long)bytes, runs);
  std::printf("bare QUIC single stream (127.0.0.1 -> 127.0.0.2): %.1f MB/s\n", best_bare);
  std::printf("transfer download (request, file, hash check, rename): %.1f MB/s\n", best_download);
  std::printf("ratio download/bare: %.2f (target >= 0.80)\n", best_bare > 0 ? best_download / best_bare : 0.0);

  for (auto* s : {&a, &b})
    if (auto e = transfer::transfer_endpoint_snapshot(*s->state)) e->close();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
