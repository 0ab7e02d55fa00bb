// queue_control_frame of a Heartbeat while 256 reliable inputs wait in the session's queue,
// timed until the writer reports it written, over the QUIC layer on 127.0.0.1; beside a bare
// write_all of the same bytes on a second stream of the same connection, alternating in one run.
// Usage: bench_control_priority [--rounds N]   (target: p99 under 1 ms)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/async_pool.h"
#include "base/async_task.h"
#include "control/control_codec.h"
#include "control/control_session.h"
#include "net/quic/quic.h"
#include "bench_stats.h"

// GCC 12 misreads the coroutine frame's own allocator as a mismatch once a coroutine is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

using namespace danvelo;
using namespace danvelo::control;
using namespace std::chrono;
using base::Task;

using danvelo::bench::percentile;

namespace {

net::quic::EndpointConfig config() {
  net::quic::EndpointConfig c;
  c.bind_address = "127.0.0.1";
  c.alpn = "bench/1";
  c.certificate_name = "bench.local";
  return c;
}

Task<void> drain(std::unique_ptr<net::quic::RecvStream> in) {
  for (;;) {
    auto got = co_await in->read_some(64 * 1024);
    if (!got || got->empty()) co_return;
  }
}

// Reads every stream the peer opens until the connection ends.
Task<void> serve(std::shared_ptr<net::quic::Endpoint> ep) {
  auto in = co_await ep->accept();
  if (!in) co_return;
  auto conn = co_await in->accept();
  if (!conn) co_return;
  const base::Executor ex = co_await asio::this_coro::executor;
  for (;;) {
    auto bi = co_await (*conn)->accept_bi();
    if (!bi) co_return;
    asio::co_spawn(ex, drain(std::move(bi->recv)), asio::detached);
    bi->send.reset();
  }
}

struct Samples {
  std::vector<double> loaded_ms, bare_ms;
  std::string error;
};

Task<Samples> measure(std::shared_ptr<net::quic::Endpoint> client, std::string address, int rounds) {
  Samples out;
  auto conn = co_await client->connect(address, "bench.local");
  if (!conn) {
    out.error = conn.error();
    co_return out;
  }
  auto control = co_await (*conn)->open_bi();
  auto bare = co_await (*conn)->open_bi();
  if (!control || !bare) {
    out.error = "open_bi failed";
    co_return out;
  }
  const base::Executor ex = co_await asio::this_coro::executor;
  auto metrics = std::make_shared<transport::SessionMetrics>();
  auto session = create_control_session(ex, std::move(control->send), metrics);
  const ControlMessage beat = msg::Heartbeat{1};
  const auto beat_bytes = *encode_control_frame(beat);
  uint64_t expected_sent = 0;
  for (int round = -50; round < rounds; ++round) {  // the first 50 warm up
    // Reference: the same bytes, written straight to a stream.
    auto t0 = steady_clock::now();
    auto w = co_await bare->send->write_all(beat_bytes);
    auto t1 = steady_clock::now();
    if (!w) {
      out.error = w.error();
      co_return out;
    }
    // 256 inputs waiting, then the heartbeat.
    for (uint64_t i = 0; i < kReliableInputCapacity; ++i) {
      QueuedControlFrame frame{msg::LeasedInput{7, input::InputEvent{i, 0, input::Key{input::WindowsScanKey{0x1E, false}, (i & 1) != 0}}},
                               std::nullopt};
      if (auto r = push_reliable_input(*session->writer, std::move(frame)); !r) {
        out.error = r.error().display();
        co_return out;
      }
    }
    auto t2 = steady_clock::now();
    auto sent = co_await queue_control_frame(*session->writer, beat);
    auto t3 = steady_clock::now();
    if (!sent) {
      out.error = sent.error().display();
      co_return out;
    }
    expected_sent += kReliableInputCapacity + 1;
    while (metrics->reliable_frames_sent.load() < expected_sent) co_await base::sleep_for(200us);
    if (round >= 0) {
      out.bare_ms.push_back(duration<double, std::milli>(t1 - t0).count());
      out.loaded_ms.push_back(duration<double, std::milli>(t3 - t2).count());
    }
  }
  (*conn)->close(0, "done");
  co_return out;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 1000;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--rounds") rounds = std::stoi(argv[i + 1]);
  base::Runtime server_rt(1, "bench-server");
  base::Runtime client_rt(2, "bench-client");
  auto server = net::quic::make_endpoint(server_rt.executor(), config());
  auto client = net::quic::make_endpoint(client_rt.executor(), config());
  if (!server || !client) {
    std::fprintf(stderr, "endpoint failed\n");
    return 1;
  }
  asio::co_spawn(server_rt.executor(), serve(*server), asio::detached);
  auto samples = client_rt.block_on(measure(*client, "127.0.0.1:" + std::to_string((*server)->local_port()), rounds));
  (*client)->close();
  (*server)->close();
  if (!samples.error.empty()) {
    std::fprintf(stderr, "failed: %s\n", samples.error.c_str());
    return 1;
  }
  const double l50 = percentile(samples.loaded_ms, 0.5), l99 = percentile(samples.loaded_ms, 0.99);
  const double b50 = percentile(samples.bare_ms, 0.5), b99 = percentile(samples.bare_ms, 0.99);
  std::printf("== high-priority frame behind 256 queued inputs, QUIC on loopback (%d rounds)\n", rounds);
  std::printf("queue_control_frame(Heartbeat)  p50 %.3f ms  p99 %.3f ms  max %.3f ms\n", l50, l99,
              *std::max_element(samples.loaded_ms.begin(), samples.loaded_ms.end()));
  std::printf("bare write_all, same bytes      p50 %.3f ms  p99 %.3f ms\n", b50, b99);
  std::printf("target p99 < 1 ms: %s\n", l99 < 1.0 ? "met" : "missed");
  return 0;
}
