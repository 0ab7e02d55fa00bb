// The pointer path end to end over the real QUIC layer on 127.0.0.1 (the session's transport
// settings), both sessions' services in one process, each side on one runtime worker thread as
// the program runs them: motion
// accumulated on the controlling side -> the injection call on the controlled side (the sim
// desktop, timestamped as it is called), 500, 1,000 and 450 motions/s for 10 s each, every
// motion spread by +-0.3 ms around its slot and the slots' phase sweeping against the sender's.
// Printed: p50/p99/max, loss and the fraction of displacement delivered, beside the
// QUIC layer's bare 38-byte datagram one-way latency measured in the same run, and their ratios;
// then both again at 500 motions/s with a bulk stream running on the same connection.
// Targets: p50 <= 1.5 ms, p99 <= 3 ms, 100 % of displacement; on the idle connection p50 within
// 0.3 ms of the bare datagram's at 500 motions/s and within 0.8 ms at 1,000; with the bulk
// stream p99 <= 5 ms.
// Then one series through real X input at 500 moves/s with the same spread and sweep: a fake
// physical move on A's own Xvfb, captured by the X11 capture, sent over QUIC, injected on B's
// own Xvfb by the X11 injector (B's side in a process of its own), timed to the raw event on B's
// server, beside both servers' own X hops and the bare datagram (bench_pointer_e2e_hosts.cpp;
// skipped where Xvfb is missing).
// With --x11 the pointer runs are repeated into a private Xvfb through XTest, timed at the raw
// motion event a separate XInput2 client receives.
// Usage: bench_pointer_e2e [--seconds S] [--x11]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/pointer_sender.h"
#include "input/injector.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_platform.h"
#include "platform/x11/x11_desktop.h"
#include "platform/xvfb_server.h"
#include "bench_pointer_e2e.h"
#include "bench_stats.h"

namespace danvelo::bench::pointer_e2e {

using namespace std::chrono;

namespace {

// A bulk stream from the controlling side for as long as the returned flag is false.
struct Bulk {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<uint64_t>> bytes = std::make_shared<std::atomic<uint64_t>>(0);
  base::TaskHandle<void> writer;

  Bulk(Pair& p, std::shared_ptr<Connection> client, std::shared_ptr<Connection> server) {
    asio::co_spawn(p.server_rt.executor(), [](std::shared_ptr<Connection> c, std::shared_ptr<std::atomic<uint64_t>> n) -> base::Task<void> {
      auto in = co_await c->accept_uni();
      if (!in) co_return;
      for (;;) {
        auto d = co_await (*in)->read_some(1 << 20);
        if (!d || d->empty()) co_return;
        *n += d->size();
      }
    }(server, bytes), asio::detached);
    writer = base::spawn(p.client_rt.executor(), [](std::shared_ptr<Connection> c, std::shared_ptr<std::atomic<bool>> s) -> base::Task<void> {
      auto out = co_await c->open_uni();
      if (!out) co_return;
      std::vector<uint8_t> chunk(1 << 20, 0x5a);
      while (!*s)
        if (!co_await (*out)->write_all(chunk)) co_return;
      (void)(*out)->finish();
    }(client, stop));
    std::this_thread::sleep_for(300ms);  // let the stream ramp up
  }
  void end(Pair& p) {
    *stop = true;
    (void)p.client_rt.block_on(writer.join());
  }
};

// With `observer`, latency is taken at the raw motion event that each injection produced (the
// k-th event belongs to the k-th injection call).
Figures pointer_run(Pair& p, int rate, double seconds, bool bulk, RawMotionObserver* observer = nullptr) {
  auto [client, raw_server] = p.connect();
  std::optional<Bulk> stream;
  if (bulk) stream.emplace(p, client, raw_server);
  ControlledSide b(p.server_rt.executor(), raw_server);
  control::PointerSenderOptions so;
  so.log_writer = [](std::string) {};
  auto route = control::start_pointer_sender(p.client_rt.executor(), client, std::make_shared<transport::SessionMetrics>(), false,
                                             std::move(so));
  route.set_epoch(1);
  std::this_thread::sleep_for(50ms);

  size_t n = static_cast<size_t>(seconds * rate);
  std::vector<int64_t> reported(n);
  uint64_t bytes_before = stream ? stream->bytes->load() : 0;
  int64_t t0 = mono_ns();
  int64_t next_renewal = t0 + 1'000'000'000;
  MotionSchedule schedule(rate, t0);
  for (size_t i = 0; i < n; ++i) {
    schedule.wait_next();
    reported[i] = mono_ns();
    (void)control::accumulate_pointer_motion(route, 1, 1, 0);
    if (reported[i] >= next_renewal) {
      b.port->renew();
      next_renewal += 1'000'000'000;
    }
  }
  int64_t t1 = mono_ns();
  std::this_thread::sleep_for(200ms);
  Figures f;
  if (stream) {
    f.stream_mb = static_cast<double>(stream->bytes->load() - bytes_before) / 1e6 / (static_cast<double>(t1 - t0) / 1e9);
    stream->end(p);
  }
  route = {};
  client->close(0, "");
  (void)p.server_rt.block_on(b.receiver.join());

  int64_t done = 0;
  std::vector<double> lat, read;
  {
    std::lock_guard lk(b.injector.mu);
    if (observer) {
      std::this_thread::sleep_for(100ms);
      auto seen = observer->take();
      auto calls = b.injector.calls;
      if (seen.size() != calls.size())
        std::printf("   (raw motion events %zu for %zu injection calls; the first %zu are paired)\n", seen.size(), calls.size(),
                    std::min(seen.size(), calls.size()));
      calls.resize(std::min(seen.size(), calls.size()));
      for (size_t k = 0; k < calls.size(); ++k) calls[k].at_ns = seen[k].at_ns;
      lat = motion_latencies(calls, reported, &done);
    } else {
      lat = motion_latencies(b.injector.calls, reported, &done);
    }
  }
  {
    std::lock_guard lk(b.conn->mu);
    read = motion_latencies(b.conn->arrivals, reported, nullptr);
  }
  const double stream_mb = f.stream_mb;
  f = figures_of(lat, n);
  f.stream_mb = stream_mb;
  f.split = "to datagram read";
  f.read_p50 = percentile(read, 0.5);
  f.read_p99 = percentile(read, 0.99);
  f.delivered = 100.0 * static_cast<double>(done) / static_cast<double>(n);
  f.loss = 100.0 - f.delivered;
  return f;
}

}  // namespace

Figures figures_of(const std::vector<double>& lat, size_t sent) {
  Figures f;
  f.p50 = percentile(lat, 0.5);
  f.p99 = percentile(lat, 0.99);
  f.max = lat.empty() ? 0 : *std::max_element(lat.begin(), lat.end());
  f.loss = sent ? 100.0 * static_cast<double>(sent - std::min(sent, lat.size())) / static_cast<double>(sent) : 0.0;
  return f;
}

void print(const char* name, const Figures& f, bool pointer, double p99_target) {
  std::printf("%-30s p50 %.3f ms  p99 %.3f ms  max %.3f ms  lost %.2f%%", name, f.p50, f.p99, f.max, f.loss);
  if (pointer) std::printf("  displacement %.2f%%", f.delivered);
  if (f.split) std::printf("  (%s: p50 %.3f ms, p99 %.3f ms)", f.split, f.read_p50, f.read_p99);
  if (f.stream_mb > 0) std::printf("  (stream %.1f MB/s)", f.stream_mb);
  if (pointer) {
    bool met = f.p99 <= p99_target && f.delivered >= 100.0 && (p99_target > 3 || f.p50 <= 1.5);
    std::printf("   target %sp99 <= %.0f ms, 100%%: %s", p99_target > 3 ? "" : "p50 <= 1.5 ms, ", p99_target, met ? "met" : "missed");
  }
  std::printf("\n");
}

Figures bare_run(Pair& p, int rate, double seconds, bool bulk) {
  auto [client, server] = p.connect();
  std::optional<Bulk> stream;
  if (bulk) stream.emplace(p, client, server);
  size_t n = static_cast<size_t>(seconds * rate);
  struct Shared {
    std::mutex mu;
    std::vector<double> lat;
    std::vector<bool> seen;
  };
  auto sh = std::make_shared<Shared>();
  sh->seen.assign(n, false);
  auto reader = base::spawn(p.server_rt.executor(), [](std::shared_ptr<Connection> c, std::shared_ptr<Shared> s) -> base::Task<void> {
    for (;;) {
      auto d = co_await c->read_datagram();
      if (!d) co_return;
      if (d->size() != 38) continue;
      int64_t at = mono_ns(), ts;
      uint64_t seq;
      std::memcpy(&ts, d->data(), 8);
      std::memcpy(&seq, d->data() + 8, 8);
      std::lock_guard lk(s->mu);
      if (seq < s->seen.size() && !s->seen[seq]) {
        s->seen[seq] = true;
        s->lat.push_back(static_cast<double>(at - ts) / 1e6);
      }
    }
  }(server, sh));
  uint64_t bytes_before = stream ? stream->bytes->load() : 0;
  int64_t t0 = mono_ns();
  uint8_t buf[38] = {};
  for (size_t i = 0; i < n; ++i) {
    sleep_until_ns(t0 + static_cast<int64_t>(i) * (1'000'000'000 / rate));
    int64_t ts = mono_ns();
    uint64_t seq = i;
    std::memcpy(buf, &ts, 8);
    std::memcpy(buf + 8, &seq, 8);
    (void)client->send_datagram(buf);
  }
  int64_t t1 = mono_ns();
  std::this_thread::sleep_for(200ms);
  Figures f;
  if (stream) {
    f.stream_mb = static_cast<double>(stream->bytes->load() - bytes_before) / 1e6 / (static_cast<double>(t1 - t0) / 1e9);
    stream->end(p);
  }
  client->close(0, "");
  (void)p.server_rt.block_on(reader.join());
  std::lock_guard lk(sh->mu);
  const double stream_mb = f.stream_mb;
  f = figures_of(sh->lat, n);
  f.stream_mb = stream_mb;
  return f;
}

}  // namespace danvelo::bench::pointer_e2e

using namespace danvelo;
using namespace danvelo::bench::pointer_e2e;

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == kControlledHostFlag) return controlled_host_main(argv[2]);
  double seconds = 10;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--seconds") seconds = std::stod(argv[i + 1]);
  bool x11 = false;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--x11") x11 = true;
  auto sim = platform::sim::install_sim_platform();
  auto desk = platform::sim::install_sim_desktop();
  Pair p;
  std::printf("== pointer path over QUIC on 127.0.0.1 (sim desktop injection), %.0f s a run\n", seconds);
  struct Run {
    int rate;
    bool bulk;
    double p50_over_bare;  // target on p50 above the bare datagram's; 0: none
  };
  // 450/s: motions come 1.9 ms or more apart even with the spread, so almost none waits.
  for (const Run& r : {Run{500, false, 0.3}, Run{1000, false, 0.8}, Run{450, false, 0.3}, Run{500, true, 0}}) {
    auto ptr = pointer_run(p, r.rate, seconds, r.bulk);
    auto bare = bare_run(p, r.rate, seconds, r.bulk);
    std::printf("-- %d motions/s, %s\n", r.rate, r.bulk ? "with a bulk stream on the same connection" : "idle connection");
    print("motion -> injection", ptr, true, r.bulk ? 5.0 : 3.0);
    print("bare QUIC datagram one-way", bare, false, 0);
    std::printf("ratio pointer/bare  p50 %.2fx  p99 %.2fx  p50 above bare %.3f ms", bare.p50 > 0 ? ptr.p50 / bare.p50 : 0.0,
                bare.p99 > 0 ? ptr.p99 / bare.p99 : 0.0, ptr.p50 - bare.p50);
    if (r.p50_over_bare > 0)
      std::printf("   target p50 within %.1f ms of bare, 100%%: %s", r.p50_over_bare,
                  ptr.p50 - bare.p50 <= r.p50_over_bare && ptr.delivered >= 100.0 ? "met" : "missed");
    std::printf("\n");
  }
  std::fflush(stdout);
  x_hosts_series(p, seconds);
  if (!x11) return 0;

  // Into a private Xvfb through XTest, observed by a raw-event client. The screen is wide enough
  // for every motion to move the cursor.
  std::printf("== the same into Xvfb through XTest, observed as XInput2 raw motion\n");
  auto server = danvelo::testing::XvfbServer::start(540, 559, "12000x1080x24");
  if (!server) {
    std::printf("x11 skipped: Xvfb did not start\n");
    return 0;
  }
  auto x = platform::x11::X11Desktop::open(server->name(), platform::x11::own_event_queue());
  if (!x) {
    std::printf("x11 skipped: %s\n", x.error().c_str());
    return 0;
  }
  platform::install_desktop(platform::Desktop{*x, *x, *x, std::make_shared<base::SystemClock>()});
  input::reset_injector_state_for_test();
  auto observer = RawMotionObserver::open(server->name());
  if (!observer) {
    std::printf("x11 skipped: no XInput2 observer\n");
    return 0;
  }
  for (bool bulk : {false, true}) {
    auto ptr = pointer_run(p, 500, seconds, bulk, observer.get());
    auto bare = bare_run(p, 500, seconds, bulk);
    std::printf("-- %s\n", bulk ? "with a bulk stream on the same connection" : "idle connection");
    print("motion -> X raw motion event", ptr, true, bulk ? 5.0 : 3.0);
    print("bare QUIC datagram one-way", bare, false, 0);
  }
  observer.reset();
  platform::reset_desktop();
  return 0;
}
