#include "control/pointer_pacer.h"

#include <fmt/format.h>

#include <cstdlib>

#include "platform/desktop.h"
#include "platform/display_changes.h"

namespace danvelo::control {
namespace {

uint64_t micros_between(base::Instant from, base::Instant to) {
  if (to <= from) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

std::string pacer_stats_line(const PacerContext& ctx, base::Instant now, base::Instant window_start) {
  const auto& w = ctx.window;
  return fmt::format(
      "event=pointer_pacer_stats mode=per_packet window_ms={} last_seq={} packets={} queue_depth_max={} "
      "packet_delta_abs_max={} received_dx={} received_dy={} injected_dx={} injected_dy={} inject_calls={} "
      "inject_failed={} ack_dropped={} queue_wait_max_us={} inject_max_us={} reports_dropped={}",
      std::chrono::duration_cast<std::chrono::milliseconds>(now - window_start).count(), w.last_seq, w.packets,
      w.queue_depth_max, w.packet_delta_abs_max, w.received_dx, w.received_dy, w.injected_dx, w.injected_dy,
      w.inject_calls, w.inject_failed, w.ack_dropped, w.queue_wait_max_us, w.inject_max_us, ctx.reports_dropped);
}

}  // namespace

PacerQueue::Offer PacerQueue::offer(const PointerPacket& p, size_t* depth) {
  {
    std::lock_guard lk(mu_);
    if (receiver_gone_) return Offer::Closed;
    if (items_.size() >= capacity_) return Offer::Full;
    items_.push_back(p);
    if (depth) *depth = items_.size();
  }
  ready_.notify_one();
  return Offer::Taken;
}

PacerQueue::Take PacerQueue::take(PointerPacket& out, std::chrono::nanoseconds limit, size_t* depth) {
  std::unique_lock lk(mu_);
  auto ready = [&] { return !items_.empty() || sender_gone_ || woken_; };
  if (limit == std::chrono::nanoseconds::max()) ready_.wait(lk, ready);
  else ready_.wait_for(lk, limit, ready);
  woken_ = false;
  if (!items_.empty()) {
    out = items_.front();
    items_.pop_front();
    if (depth) *depth = items_.size();
    return Take::Packet;
  }
  return sender_gone_ ? Take::Closed : Take::Timeout;
}

void PacerQueue::wake() {
  {
    std::lock_guard lk(mu_);
    woken_ = true;
  }
  ready_.notify_all();
}

void PacerQueue::close_sender() {
  {
    std::lock_guard lk(mu_);
    sender_gone_ = true;
  }
  ready_.notify_all();
}

void PacerQueue::close_receiver() {
  std::lock_guard lk(mu_);
  receiver_gone_ = true;
  items_.clear();
}

size_t PacerQueue::size() const {
  std::lock_guard lk(mu_);
  return items_.size();
}

void run_pointer_pacer(std::shared_ptr<PacerQueue> queue, std::shared_ptr<std::atomic<bool>> stop, PacerContext ctx) {
  ctx.reporter.report(fmt::format("event=pointer_pacer_started mode=per_packet queue_capacity={}", kPacerQueueCapacity));
  if (auto desk = platform::desktop(); desk && desk->displays)
    (void)desk->displays->set_thread_dpi_awareness(platform::DpiAwareness::PerMonitorV2);
  const base::Clock& clock = *ctx.clock;
  auto window_start = clock.now();
  auto topology_checked = window_start;
  auto& w = ctx.window;
  // With a port that wakes it for handoff requests, the pacer sleeps on its queue until a packet,
  // a request, the stats window's end while it holds counts, and while it holds the lease the
  // lease's expiry. The displays are looked at when the desktop reports a change, or every
  // kTopologyCheckPeriod where it reports none (the pacer then looks every kPacerWaitLimit).
  auto wake = [weak = std::weak_ptr<PacerQueue>(queue)] {
    if (auto q = weak.lock()) q->wake();
  };
  const bool woken_for_handoffs = ctx.port->set_pacer_wake(wake);
  auto displays_changed = std::make_shared<std::atomic<bool>>(false);
  const auto display_changes = platform::subscribe_display_changes([displays_changed, wake] {
    displays_changed->store(true);
    wake();
  });
  for (;;) {
    if (stop->load()) break;
    if (input_lease_expired(ctx.port->lease())) {
      ctx.port->mark_handoff_failed("输入租约已过期，已停止远控");
      break;
    }
    take_and_serve_handoff_request(ctx);
    const bool look = display_changes ? displays_changed->exchange(false) : clock.now() - topology_checked >= kTopologyCheckPeriod;
    if (look) {
      topology_checked = clock.now();
      if (ctx.geometry) {
        auto same = input::display_geometry_unchanged(ctx.geometry->edge.displays);
        if (!same || !*same) {
          ctx.port->mark_handoff_failed("目标显示器拓扑发生变化，已停止远控");
          break;
        }
      }
    }
    PointerPacket packet;
    size_t depth = 0;
    std::chrono::nanoseconds limit = kPacerWaitLimit;
    if (woken_for_handoffs && (display_changes || !ctx.geometry)) {
      const auto now = clock.now();
      limit = std::chrono::nanoseconds::max();
      if (w.packets != 0) limit = std::max(std::chrono::nanoseconds(0), window_start + std::chrono::seconds(2) - now);
      if (auto expiry = input_lease_expiry(ctx.port->lease()))
        limit = std::min(limit, std::max(std::chrono::nanoseconds(0), *expiry - now) + kPacerExpirySlack);
    } else if (woken_for_handoffs && !input_lease_held(ctx.port->lease())) {
      auto window_end = window_start + std::chrono::seconds(2);
      limit = w.packets == 0 ? std::chrono::nanoseconds::max() : std::max(std::chrono::nanoseconds(0), window_end - clock.now());
    }
    auto got = queue->take(packet, limit, &depth);
    if (got == PacerQueue::Take::Closed) break;
    if (got == PacerQueue::Take::Packet) {
      ++w.packets;
      w.last_seq = packet.sequence;
      w.queue_depth_max = std::max<uint64_t>(w.queue_depth_max, depth);
      uint32_t mag = static_cast<uint32_t>(std::max(std::abs(packet.dx), std::abs(packet.dy)));
      w.packet_delta_abs_max = std::max(w.packet_delta_abs_max, mag);
      w.queue_wait_max_us = std::max(w.queue_wait_max_us, micros_between(packet.arrival, clock.now()));
      w.received_dx += packet.dx;
      w.received_dy += packet.dy;
      if (inject_pointer_packet(ctx, packet)) break;
    }
    if (stop->load()) break;
    auto now = clock.now();
    if (now - window_start >= std::chrono::seconds(2)) {
      if (w.packets != 0 && !ctx.reporter.report(pacer_stats_line(ctx, now, window_start))) ++ctx.reports_dropped;
      w.reset();
      window_start = now;
    }
  }
  if (woken_for_handoffs) (void)ctx.port->set_pacer_wake(nullptr);
  if (auto dropped = drop_input_lease(ctx.port->lease(), *ctx.injector); !dropped)
    ctx.reporter.report("event=pacer_release_failed error=" + dropped.error().display());
  if (!ctx.reporter.report(pacer_stats_line(ctx, clock.now(), window_start))) ++ctx.reports_dropped;
  queue->close_receiver();
  ctx.acks->close();
}

}  // namespace danvelo::control
