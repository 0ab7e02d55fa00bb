// build_transport_status with 32 records, 8 of them live with full metric rings: time per snapshot
// (and with its JSON), beside copying and sorting the same samples alone in the same run.
// Target: under 1 ms per snapshot.
// Usage: bench_transport_status [--snapshots N]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/json.h"
#include "transport/transport_service.h"
#include "transport/transport_status.h"

using namespace danvelo;
using namespace danvelo::transport;
using namespace std::chrono;

namespace {

class StillConnection final : public net::quic::Connection {
 public:
  base::Task<base::Result<net::quic::BiStream>> open_bi() override { co_return base::fail("-"); }
  base::Task<base::Result<std::unique_ptr<net::quic::SendStream>>> open_uni() override { co_return base::fail("-"); }
  base::Task<base::Result<net::quic::BiStream>> accept_bi() override { co_return base::fail("-"); }
  base::Task<base::Result<std::unique_ptr<net::quic::RecvStream>>> accept_uni() override { co_return base::fail("-"); }
  std::expected<void, net::quic::DatagramError> send_datagram(std::span<const uint8_t>) override {
    return std::unexpected(net::quic::DatagramError::Unsupported);
  }
  base::Task<base::Result<net::quic::Bytes>> read_datagram() override { co_return base::fail("-"); }
  size_t max_datagram_size() const override { return 0; }
  void close(uint64_t, std::string_view) override {}
  base::Task<net::quic::CloseInfo> closed() override { co_return net::quic::CloseInfo{}; }
  std::optional<net::quic::CloseInfo> close_info() const override { return std::nullopt; }
  base::Result<net::quic::Bytes> export_keying_material(std::string_view, std::span<const uint8_t>, size_t) const override {
    return base::fail("-");
  }
  std::chrono::nanoseconds rtt() const override { return microseconds(900); }
  uint64_t stable_id() const override { return 1; }
  std::string remote_address() const override { return "192.168.1.20:24816"; }
};

double us(nanoseconds d) { return duration<double, std::micro>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int snapshots = 2000;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--snapshots") == 0) snapshots = std::max(1, std::atoi(argv[i + 1]));

  asio::io_context io;
  auto service = std::make_shared<TransportService>(io.get_executor(), nullptr, nullptr, nullptr);
  uint64_t seed = 88172645463325252ull;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int i = 0; i < 32; ++i) {
    TransportSession s;
    s.session_id = fmt::format("{:032x}", i);
    s.direction = i % 2 ? TransportDirection::Incoming : TransportDirection::Outgoing;
    s.state = i < 8 ? TransportSessionState::Authenticated : TransportSessionState::Closed;
    s.remote_address = "192.168.1.20:24816";
    s.remote_device_id = fmt::format("kv-{:064x}", i);
    s.remote_name = "Peer";
    s.remote_fingerprint = "AA:BB:CC:DD:EE:FF:00:11";
    s.protocol = ProtocolInfo{1, 0, {"heartbeat", "input_lease", "pointer_datagrams"}};
    s.created_at_millis = 1'700'000'000'000 + next() % 1000;
    if (i >= 8) s.metrics = TransportMetrics{};
    (*service->sessions.lock())->emplace(s.session_id, s);
    if (i < 8) {
      auto metrics = std::make_shared<SessionMetrics>();
      for (size_t k = 0; k < kMetricsRingCapacity; ++k) record_rtt_sample(*metrics, 500 + next() % 2000);
      {
        auto acks = metrics->acks.lock();
        for (size_t k = 0; k < kMetricsRingCapacity; ++k) (*acks)->input_applied.push_back(1000 + next() % 9000);
      }
      (*service->live.lock())->emplace(s.session_id, SessionHandles{std::make_shared<StillConnection>(), nullptr, nullptr, metrics});
    }
  }

  // Reference: what the percentiles alone cost, the same 8 x 2 rings copied and sorted.
  std::vector<std::vector<uint64_t>> rings;
  auto live = service->live.lock();
  for (const auto& [id, h] : **live) {
    {
      auto rtt = h.metrics->rtt_samples.lock();
      rings.emplace_back((*rtt)->begin(), (*rtt)->end());
    }
    auto acks = h.metrics->acks.lock();
    rings.emplace_back((*acks)->input_applied.begin(), (*acks)->input_applied.end());
  }
  live->release();
  size_t sink = 0;
  auto t0 = steady_clock::now();
  for (int n = 0; n < snapshots; ++n)
    for (const auto& ring : rings) {
      std::vector<uint64_t> copy = ring;
      std::sort(copy.begin(), copy.end());
      sink += copy[copy.size() / 2];
    }
  const double reference = us(steady_clock::now() - t0) / snapshots;

  t0 = steady_clock::now();
  for (int n = 0; n < snapshots; ++n) sink += build_transport_status(*service).sessions.size();
  const double snapshot = us(steady_clock::now() - t0) / snapshots;

  t0 = steady_clock::now();
  for (int n = 0; n < snapshots; ++n) sink += base::json::dump_compact(transport_status_json(build_transport_status(*service))).size();
  const double with_json = us(steady_clock::now() - t0) / snapshots;

  std::printf("transport status, 32 records, 8 live with full rings (%d snapshots)\n", snapshots);
  std::printf("  build_transport_status        %8.1f us per snapshot  (target < 1000 us)\n", snapshot);
  std::printf("  build + JSON text             %8.1f us per snapshot\n", with_json);
  std::printf("  reference: copy + sort rings  %8.1f us  (ratio %.2f)\n", reference, snapshot / reference);
  return sink == 0 ? 1 : 0;
}
