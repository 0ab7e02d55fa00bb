#include "control/pointer_sender.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace danvelo::control {
namespace {

class SteadyTicker final : public PointerTicker {
 public:
  explicit SteadyTicker(const base::Executor& ex) : ex_(ex), timer_(ex), next_(Clock::now()) {}

  base::Task<bool> tick() override {
    timer_.expires_at(next_);
    auto [ec] = co_await timer_.async_wait(base::as_tuple_task);
    if (ec) co_return false;
    next_ += kPointerSendPeriod;
    auto now = Clock::now();
    if (next_ <= now) next_ += kPointerSendPeriod * ((now - next_) / kPointerSendPeriod + 1);
    co_return true;
  }
  void restart() override { next_ = Clock::now() + kPointerSendPeriod; }
  base::Task<void> idle_limit() override {
    asio::steady_timer t(ex_, kPointerIdleLimit);
    co_await t.async_wait(base::as_tuple_task);
  }

 private:
  using Clock = asio::steady_timer::clock_type;
  base::Executor ex_;
  asio::steady_timer timer_;
  Clock::time_point next_;
};

class SteadySendTimer final : public PointerSendTimer {
 public:
  explicit SteadySendTimer(const base::Executor& ex) : timer_(ex) {}
  base::Task<bool> wait_until(base::Instant at) override {
    timer_.expires_at(at);
    auto [ec] = co_await timer_.async_wait(base::as_tuple_task);
    co_return !ec;
  }

 private:
  asio::steady_timer timer_;
};

int64_t clamp_delta(int64_t v) { return std::clamp<int64_t>(v, -kMaxDatagramDelta, kMaxDatagramDelta); }

base::Task<void> until(PointerSendTimer& timer, base::Instant at) { (void)co_await timer.wait_until(at); }

base::Task<void> pointer_sender(std::shared_ptr<PointerRouteParts> parts, std::shared_ptr<net::quic::Connection> connection,
                                std::shared_ptr<transport::SessionMetrics> metrics, bool ack_sampling, PointerSenderOptions options) {
  auto ex = co_await asio::this_coro::executor;
  const base::Clock& clock = options.clock ? *options.clock : base::system_clock();
  auto reporter = PointerStatsReporter::start(ex, connection->stable_id(), std::move(options.log_writer));
  auto window_start = clock.now();
  uint64_t reports_dropped = 0;
  auto timer = options.make_timer ? options.make_timer(ex) : make_steady_pointer_send_timer(ex);
  std::optional<base::Instant> last_send;
  uint64_t sequence = 0;
  auto& acc = parts->accumulator;
  for (;;) {
    // Asleep until motion is reported (or the route released); while the stats window holds
    // counts, also until the window ends.
    bool window_counts = acc.captured.load() != 0 || acc.accumulator_clamped.load() != 0;
    auto deadline = window_counts ? window_start + kPointerStatsWindow : base::Instant::max();
    (void)co_await parts->wake.wait_or(until(*timer, deadline));
    if (co_await base::cancelled()) co_return;
    // A window that held nothing when the sender fell asleep starts with this wake-up.
    if (!window_counts && clock.now() - window_start >= kPointerStatsWindow) window_start = clock.now();
    // The 2 ms since the last datagram, less the tolerance: motion inside them is summed until
    // motion comes past them, or until the 2 ms and the tolerance have passed.
    while (last_send && clock.now() < *last_send + kPointerSendPeriod - kPointerSendTolerance) {
      const bool reported = co_await parts->wake.wait_or(until(*timer, *last_send + kPointerSendPeriod + kPointerSendTolerance));
      if (co_await base::cancelled()) co_return;
      if (!reported) break;
    }

    // Whatever was reported before this point is in this drain.
    (void)parts->wake.take();
    auto drained = acc.drain();
    int64_t raw_dx = drained.dx, raw_dy = drained.dy;
    int64_t dx = clamp_delta(raw_dx), dy = clamp_delta(raw_dy);
    if (dx != raw_dx || dy != raw_dy) acc.accumulator_clamped.fetch_add(1);

    if (dx != 0 || dy != 0) {
      uint64_t epoch = parts->epoch.load(std::memory_order_acquire);
      if (epoch != 0) {
        uint64_t seq = ++sequence;
        auto now = clock.now();
        last_send = now;
        uint64_t ts = pointer_timestamp_micros(now);
        bool sampled = ack_sampling && (seq & 63) == 0;
        if (sampled) transport::record_pending_pointer(*metrics, seq, now);
        auto bytes = encode_pointer_datagram({seq, ts, static_cast<int32_t>(dx), static_cast<int32_t>(dy), epoch});
        if (connection->send_datagram(bytes)) {
          ++metrics->datagrams_sent;
        } else if (sampled) {
          transport::remove_pending_pointer(*metrics, seq);
        }
      }
    }

    auto now = clock.now();
    if (now - window_start >= kPointerStatsWindow) {
      uint64_t captured = acc.captured.exchange(0);
      uint64_t abs_max = acc.captured_delta_abs_max.exchange(0);
      uint64_t clamped = acc.accumulator_clamped.exchange(0);
      if (captured != 0 || clamped != 0) {
        auto window_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - window_start).count();
        if (!reporter.report(fmt::format("event=pointer_sender_stats window_ms={} captured={} captured_delta_abs_max={} "
                                         "accumulator_clamped={} reports_dropped={}",
                                         window_ms, captured, abs_max, clamped, reports_dropped)))
          ++reports_dropped;
      }
      window_start = now;
    }
    if (parts->stopped.load(std::memory_order_acquire)) co_return;
  }
}

}  // namespace

std::unique_ptr<PointerTicker> make_steady_pointer_ticker(const base::Executor& ex) { return std::make_unique<SteadyTicker>(ex); }

std::unique_ptr<PointerSendTimer> make_steady_pointer_send_timer(const base::Executor& ex) {
  return std::make_unique<SteadySendTimer>(ex);
}

PointerRoute start_pointer_sender(const base::Executor& ex, std::shared_ptr<net::quic::Connection> connection,
                                  std::shared_ptr<transport::SessionMetrics> metrics, bool ack_sampling, PointerSenderOptions options) {
  auto parts = std::make_shared<PointerRouteParts>();
  PointerRoute route(parts);
  asio::co_spawn(asio::make_strand(ex),
                 pointer_sender(std::move(parts), std::move(connection), std::move(metrics), ack_sampling, std::move(options)),
                 asio::detached);
  return route;
}

}  // namespace danvelo::control
