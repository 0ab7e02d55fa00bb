#pragma once
// Pieces bench_pointer_e2e's series share: the motion source's schedule, the QUIC pair, the
// controlled side's lease, a raw-motion observer on an X server, and the figures' printing.
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <variant>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/async_pool.h"
#include "base/async_task.h"
#include "control/input_lease.h"
#include "control/pointer_receiver.h"
#include "input/injector.h"
#include "net/quic/quic.h"
#include "transport/transport_endpoint.h"

// Last: Xlib's macros (Status, None, ...) would clash with the names above; base::Status is
// used after it.
#include "raw_motion_observer.h"

namespace danvelo::bench::pointer_e2e {

using Clock = std::chrono::steady_clock;
using net::quic::Connection;
using bench::RawMotionObserver;

inline int64_t mono_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

inline void sleep_until_ns(int64_t ns) {
  timespec due{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
}

// The motion source's period at `rate` motions/s: a device clock 0.05 % slow, as a real mouse's
// may be, so the phase of the motions against the sender's 2 ms spacing sweeps every value during
// a run instead of staying at one.
inline int64_t motion_period_ns(int rate) { return 1'000'000'000 / rate + 1'000'000'000 / rate / 2000; }

// Each motion's report is spread by up to +-0.3 ms around its slot, as a mouse's USB polling and
// the capture's wake-up spread them: some motions then come sooner after the last datagram than
// the sender waits for, as a user's do.
inline constexpr int64_t kMotionJitterNs = 300'000;

// When each motion of a series is made: slot i at start + i periods, spread as said above.
class MotionSchedule {
 public:
  MotionSchedule(int rate, int64_t start_ns) : period_(motion_period_ns(rate)), start_(start_ns), jitter_(static_cast<unsigned>(rate)) {}
  // Sleeps until the next motion's instant.
  void wait_next() {
    const int64_t spread = static_cast<int64_t>(jitter_() % (2 * kMotionJitterNs + 1)) - kMotionJitterNs;
    sleep_until_ns(start_ + kMotionJitterNs + next_++ * period_ + spread);
  }

 private:
  int64_t period_, start_, next_ = 0;
  std::minstd_rand jitter_;
};

// The session's own transport settings, on loopback.
inline net::quic::EndpointConfig quic_config() {
  net::quic::EndpointConfig c;
  c.transport = transport::transport_settings();
  c.bind_address = "127.0.0.1";
  c.alpn = "bench/1";
  c.certificate_name = "bench.local";
  return c;
}

// The first connection an endpoint accepts, or null.
inline base::Task<std::shared_ptr<Connection>> accept_one(std::shared_ptr<net::quic::Endpoint> ep) {
  auto in = co_await ep->accept();
  if (!in) co_return nullptr;
  auto c = co_await in->accept();
  co_return c ? *c : nullptr;
}

// Both ends of each new connection, each on one worker thread as the program's runtime is.
struct Pair {
  base::Runtime server_rt{1, "bench-server"};
  base::Runtime client_rt{1, "bench-client"};
  std::shared_ptr<net::quic::Endpoint> server, client;
  std::shared_ptr<base::Channel<std::shared_ptr<Connection>>> accepted = std::make_shared<base::Channel<std::shared_ptr<Connection>>>(8);

  Pair() {
    server = *net::quic::make_endpoint(server_rt.executor(), quic_config());
    client = *net::quic::make_endpoint(client_rt.executor(), quic_config());
    asio::co_spawn(server_rt.executor(), [](std::shared_ptr<net::quic::Endpoint> ep, auto out) -> base::Task<void> {
      for (;;) {
        auto c = co_await accept_one(ep);
        if (!c) co_return;
        (void)out->try_send(c);
      }
    }(server, accepted), asio::detached);
  }
  ~Pair() {
    server->close();
    client->close();
  }
  // The client's connection to 127.0.0.1:`port`; exits the program when it fails.
  std::shared_ptr<Connection> connect_to(uint16_t port) {
    auto c = client_rt.block_on(client->connect("127.0.0.1:" + std::to_string(port), "bench.local"));
    if (!c) {
      std::fprintf(stderr, "connect failed\n");
      std::exit(1);
    }
    return *c;
  }
  std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>> connect() {
    auto c = connect_to(server->local_port());
    auto s = server_rt.block_on(accepted->receive());
    if (!s) {
      std::fprintf(stderr, "accept failed\n");
      std::exit(1);
    }
    return {c, *s};
  }
};

// The controlled side's session: a lease held for epoch 1 and kept renewed.
class BenchPort final : public control::PointerSessionPort {
 public:
  BenchPort() : lease_(control::system_control_clock(), registry_) {
    lease_.offer_controller_platform(0);
    (void)control::acquire_input_lease(lease_, 1);
    (void)control::activate_input_lease(lease_, 1);
  }
  void renew() { (void)control::renew_input_lease(lease_, 1, ++renewals_); }
  control::InputLeaseState& lease() override { return lease_; }
  void mark_handoff_failed(std::string_view reason) override { std::fprintf(stderr, "handoff failed: %.*s\n", int(reason.size()), reason.data()); }
  std::optional<control::PointerHandoffRequest> take_pending_pointer_handoff() override { return std::nullopt; }
  uint8_t peer_runtime_platform() override { return 0; }
  bool input_applied_ack_agreed() override { return false; }
  base::Task<control::TextResult> queue_return_edge(uint64_t, sharing::EdgeDirection, uint32_t) override { co_return control::TextResult{}; }
  base::Task<control::TextResult> queue_pointer_applied_ack(uint64_t) override { co_return control::TextResult{}; }

 private:
  control::InputLeaseRegistry registry_;
  control::InputLeaseState lease_;
  uint64_t renewals_ = 0;
};

// How much motion had arrived somewhere by an instant.
struct Progress {
  int64_t at_ns;
  int64_t cumulative_dx;
};

// Per motion (each reported +1 dx), the time (ms) from its report to the first progress that
// covers it; `covered`: how far the progress got.
inline std::vector<double> motion_latencies(const std::vector<Progress>& events, const std::vector<int64_t>& reported,
                                            int64_t* covered = nullptr) {
  std::vector<double> lat;
  int64_t done = 0;
  for (const auto& e : events) {
    for (int64_t k = done; k < e.cumulative_dx && k < static_cast<int64_t>(reported.size()); ++k)
      lat.push_back(static_cast<double>(e.at_ns - reported[static_cast<size_t>(k)]) / 1e6);
    done = std::max(done, e.cumulative_dx);
  }
  if (covered) *covered = done;
  return lat;
}

// The controlled side's connection, noting when each pointer datagram was read and how much motion
// had arrived by then (splits the path into grid + network and the pacer's part).
class ArrivalConnection final : public Connection {
 public:
  explicit ArrivalConnection(std::shared_ptr<Connection> inner) : c_(std::move(inner)) {}
  template <class T>
  using R = base::Result<T>;
  base::Task<R<net::quic::BiStream>> open_bi() override { return c_->open_bi(); }
  base::Task<R<std::unique_ptr<net::quic::SendStream>>> open_uni() override { return c_->open_uni(); }
  base::Task<R<net::quic::BiStream>> accept_bi() override { return c_->accept_bi(); }
  base::Task<R<std::unique_ptr<net::quic::RecvStream>>> accept_uni() override { return c_->accept_uni(); }
  std::expected<void, net::quic::DatagramError> send_datagram(std::span<const uint8_t> d) override { return c_->send_datagram(d); }
  base::Task<R<net::quic::Bytes>> read_datagram() override {
    auto d = co_await c_->read_datagram();
    if (d && d->size() == control::kPointerDatagramSize) {
      int32_t dx = static_cast<int32_t>((uint32_t((*d)[22]) << 24) | (uint32_t((*d)[23]) << 16) | (uint32_t((*d)[24]) << 8) | (*d)[25]);
      std::lock_guard lk(mu);
      total += dx;
      arrivals.push_back({mono_ns(), total});
    }
    co_return d;
  }
  size_t max_datagram_size() const override { return c_->max_datagram_size(); }
  void close(uint64_t code, std::string_view reason) override { c_->close(code, reason); }
  base::Task<net::quic::CloseInfo> closed() override { return c_->closed(); }
  std::optional<net::quic::CloseInfo> close_info() const override { return c_->close_info(); }
  R<net::quic::Bytes> export_keying_material(std::string_view l, std::span<const uint8_t> ctx, size_t n) const override {
    return c_->export_keying_material(l, ctx, n);
  }
  std::chrono::nanoseconds rtt() const override { return c_->rtt(); }
  uint64_t stable_id() const override { return c_->stable_id(); }
  std::string remote_address() const override { return c_->remote_address(); }

  std::mutex mu;
  int64_t total = 0;
  std::vector<Progress> arrivals;

 private:
  std::shared_ptr<Connection> c_;
};

// Injects through the installed desktop and notes when each call was made and how much motion had
// arrived by then.
class TimestampingInjector final : public input::Injector {
 public:
  input::InputResult<> inject_input(const input::InputPayload& payload) override {
    auto r = input::system_injector().inject_input(payload);
    int64_t now = mono_ns();
    if (const auto* m = std::get_if<input::PointerMove>(&payload)) {
      std::lock_guard lk(mu);
      total += m->dx;
      calls.push_back({now, total});
    }
    return r;
  }
  std::mutex mu;
  int64_t total = 0;
  std::vector<Progress> calls;
};

// The controlled side of one connection on `executor`: the pointer receiver, injecting through a
// TimestampingInjector and noting each pointer datagram's read, with its lease in `port`.
struct ControlledSide {
  ControlledSide(base::Executor executor, std::shared_ptr<Connection> connection)
      : conn(std::make_shared<ArrivalConnection>(std::move(connection))) {
    control::PointerReceiverOptions ro;
    ro.injector = &injector;
    ro.log_writer = [](std::string) {};
    receiver = base::spawn(executor, control::pointer_receiver(conn, std::make_shared<transport::SessionMetrics>(), port, std::move(ro)));
  }
  ControlledSide(const ControlledSide&) = delete;
  ControlledSide& operator=(const ControlledSide&) = delete;

  std::shared_ptr<ArrivalConnection> conn;
  std::shared_ptr<BenchPort> port = std::make_shared<BenchPort>();
  TimestampingInjector injector;
  base::TaskHandle<base::Status> receiver;
};

struct Figures {
  double p50 = 0, p99 = 0, max = 0, loss = 0, delivered = 0, stream_mb = 0;
  const char* split = nullptr;  // what read_p50/99 time the motion to, when set
  double read_p50 = 0, read_p99 = 0;
};

// The figures of a list of latencies (ms) out of `sent` samples.
Figures figures_of(const std::vector<double>& lat, size_t sent);
// One line; `pointer` adds the displacement and the p50/p99 target.
void print(const char* name, const Figures& f, bool pointer, double p99_target);
// The bare 38-byte datagram's one-way latency at `rate` datagrams/s.
Figures bare_run(Pair& p, int rate, double seconds, bool bulk);

// The series through real X input on two X servers (bench_pointer_e2e_hosts.cpp). B's side
// runs in a process of its own: this program again, given kControlledHostFlag and B's display.
void x_hosts_series(Pair& p, double seconds);
inline constexpr const char* kControlledHostFlag = "--controlled-host";
int controlled_host_main(const std::string& display);

}  // namespace danvelo::bench::pointer_e2e
