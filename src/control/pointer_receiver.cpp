#include "control/pointer_receiver.h"

#include <fmt/format.h>

#include <thread>

#include "base/async_task.h"
#include "base/thread.h"
#include "control/pointer_pacer.h"

namespace danvelo::control {
namespace {

using namespace asio::experimental::awaitable_operators;

uint64_t micros_between(base::Instant from, base::Instant to) {
  if (to <= from) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

// The receive loop's window and state; touched only by the loop and its stats tick, which run
// on one strand.
struct LoopState {
  const base::Clock* clock;
  PointerStatsReporter reporter;
  PointerSequenceState sequence;
  std::optional<base::Instant> previous_arrival;
  base::Instant window_start;
  uint64_t received = 0, sequence_gaps = 0, out_of_order = 0, queue_full = 0, queue_max = 0, arrival_gap_max_us = 0;
  int64_t dropped_dx = 0, dropped_dy = 0;
  uint64_t reports_dropped = 0;

  void stats_check(bool ending) {
    auto now = clock->now();
    if (!ending && now - window_start < std::chrono::seconds(2)) return;
    if (received != 0 || out_of_order != 0) {
      auto line = fmt::format(
          "event=pointer_receiver_stats window_ms={} last_seq={} received={} sequence_gaps={} out_of_order={} queue_full={} "
          "dropped_dx={} dropped_dy={} queue_max={} arrival_gap_including_idle_max_us={} reports_dropped={}",
          std::chrono::duration_cast<std::chrono::milliseconds>(now - window_start).count(), sequence.last_accepted.value_or(0),
          received, sequence_gaps, out_of_order, queue_full, dropped_dx, dropped_dy, queue_max, arrival_gap_max_us,
          reports_dropped);
      if (!reporter.report(std::move(line))) ++reports_dropped;
    }
    window_start = now;
    received = sequence_gaps = out_of_order = queue_full = queue_max = arrival_gap_max_us = 0;
    dropped_dx = dropped_dy = 0;
  }
};

base::Task<DatagramResult<>> receive_loop(std::shared_ptr<net::quic::Connection> connection, std::shared_ptr<transport::SessionMetrics> metrics,
                                          std::shared_ptr<PacerQueue> queue, LoopState& st) {
  for (;;) {
    auto datagram = co_await connection->read_datagram();
    if (!datagram) {
      st.stats_check(true);
      co_return std::unexpected(DatagramError::transport(datagram.error()));
    }
    auto now = st.clock->now();
    if (st.previous_arrival) st.arrival_gap_max_us = std::max(st.arrival_gap_max_us, micros_between(*st.previous_arrival, now));
    st.previous_arrival = now;
    auto last = st.sequence.last_accepted;
    auto valid = validate_pointer_datagram(st.sequence, *datagram);
    if (!valid) co_return std::unexpected(valid.error());
    if (!*valid) {
      ++st.out_of_order;
      ++metrics->datagrams_dropped_out_of_order;
    } else {
      const auto& d = **valid;
      ++st.received;
      ++metrics->datagrams_received;
      if (last && d.sequence - *last > 1) {
        st.sequence_gaps += d.sequence - *last - 1;
        metrics->datagram_sequence_gaps += d.sequence - *last - 1;
      }
      size_t depth = 0;
      switch (queue->offer(PointerPacket{now, d.epoch, d.sequence, d.dx, d.dy}, &depth)) {
        case PacerQueue::Offer::Taken: st.queue_max = std::max<uint64_t>(st.queue_max, depth); break;
        case PacerQueue::Offer::Full:
          ++st.queue_full;
          st.dropped_dx += d.dx;
          st.dropped_dy += d.dy;
          break;
        case PacerQueue::Offer::Closed: co_return std::unexpected(DatagramError::injection("Pacer 已停止"));
      }
    }
    st.stats_check(false);
  }
}

base::Task<void> stats_ticks(LoopState& st, std::chrono::nanoseconds period) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    timer.expires_after(period);
    auto [ec] = co_await timer.async_wait(base::as_tuple_task);
    if (ec) co_return;
    st.stats_check(false);
  }
}

// Ends of the pacer thread: the completion signal, and whether its body unwound.
struct PacerEnd {
  std::shared_ptr<std::atomic<bool>> unwound = std::make_shared<std::atomic<bool>>(false);
};

// Owns the pacer thread; releasing it sets the stop flag, aborts the acknowledgement task and
// lets the thread finish on its own.
struct PacerGuard {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<PacerQueue> queue;
  base::TaskHandle<void> ack_task;
  std::thread thread;
  ~PacerGuard() {
    stop->store(true);
    queue->wake();  // a pacer asleep on its queue sees the stop
    ack_task.cancel();
    if (thread.joinable()) thread.detach();
  }
};

base::Task<base::Status> receiver_body(std::shared_ptr<net::quic::Connection> connection, std::shared_ptr<transport::SessionMetrics> metrics,
                                       std::shared_ptr<PointerSessionPort> port, PointerReceiverOptions options) {
  auto ex = co_await asio::this_coro::executor;
  const base::Clock* clock = options.clock ? options.clock : &base::system_clock();
  input::Injector* injector = options.injector ? options.injector : &input::system_injector();

  auto queue = std::make_shared<PacerQueue>(kPacerQueueCapacity);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto reporter = PointerStatsReporter::start(ex, connection->stable_id(), std::move(options.log_writer));
  reporter.report("event=pointer_receiver_started peer=" + connection->remote_address());

  auto acks = std::make_shared<base::Channel<uint64_t>>(64);
  PacerGuard guard{stop, queue, base::spawn(ex, send_pointer_applied_ack(port, acks, reporter)), {}};

  auto [done_tx, done_rx] = base::one_shot<bool>();
  PacerEnd end;
  DatagramResult<> result;
  try {
    PacerContext ctx{port, injector, clock, ex, reporter, acks, std::nullopt, {}, 0};
    guard.thread = base::spawn_named("danvelo-pacer", [queue, stop, ctx = std::move(ctx), tx = std::make_shared<base::OneShotSender<bool>>(std::move(done_tx)),
                                                       unwound = end.unwound]() mutable {
      try {
        run_pointer_pacer(queue, stop, std::move(ctx));
        tx->send(true);
      } catch (...) {
        unwound->store(true);
        *tx = base::OneShotSender<bool>(nullptr);
      }
    });
  } catch (const std::system_error& e) {
    result = std::unexpected(DatagramError::transport(std::string("启动 Pacer 物理线程失败: ") + e.what()));
  }

  if (guard.thread.joinable()) {
    LoopState st{clock, reporter, {}, std::nullopt, clock->now()};
    auto raced = co_await (receive_loop(connection, metrics, queue, st) || stats_ticks(st, options.stats_tick) || done_rx.receive());
    queue->close_sender();
    if (raced.index() == 0) result = std::move(std::get<0>(raced));
    else result = std::unexpected(DatagramError::injection("指针注入线程已停止，远控已终止"));
    if (!result) connection->close(kPointerReceiverCloseCode, kPointerReceiverCloseReason);
    stop->store(true);
    queue->wake();
    guard.thread.join();
    if (end.unwound->load()) result = std::unexpected(DatagramError::injection("Pacer 线程异常退出"));
    else reporter.report("event=pointer_receiver_stopped result=" + datagram_result_debug(result));
  }
  if (!result) {
    connection->close(kPointerReceiverCloseCode, kPointerReceiverCloseReason);
    co_return base::fail(datagram_error_text(result.error()));
  }
  co_return base::ok();
}

}  // namespace

base::Task<base::Status> pointer_receiver(std::shared_ptr<net::quic::Connection> connection, std::shared_ptr<transport::SessionMetrics> metrics,
                                          std::shared_ptr<PointerSessionPort> port, PointerReceiverOptions options) {
  // On the connection's own executor each datagram reaches the loop without a hop to another
  // thread; elsewhere the loop keeps a strand of its own.
  const base::Executor ex = co_await asio::this_coro::executor;
  auto home = connection->home_executor();
  const base::Executor where = home ? *home : base::Executor(asio::make_strand(ex));
  co_return co_await base::run_on(where, receiver_body(std::move(connection), std::move(metrics), std::move(port), std::move(options)));
}

}  // namespace danvelo::control
