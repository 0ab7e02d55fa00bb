#include "control/pointer_placement.h"

#include <fmt/format.h>

#include <cmath>

#include "input/input_event.h"
#include "input/key_mapping.h"

namespace danvelo::control {
namespace {

uint64_t micros_between(base::Instant from, base::Instant to) {
  if (to <= from) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

}  // namespace

input::InputResult<> dispatch_pointer_controller(PointerSessionPort& port, input::Injector& injector, int32_t dx, int32_t dy) {
  uint8_t peer = port.peer_runtime_platform();
  if (peer <= input::kPlatformMacos && peer == input::injection_peer_platform())
    return injector.inject_input(input::PointerMove{dx, dy});
  return input::input_fail(input::InputError::native("unknown or mismatched pointer controller platform"));
}

TextResult place_pointer_for_handoff(std::optional<HandoffGeometry>& geometry, const base::Clock& clock, uint64_t epoch,
                                     uint8_t entry_edge, double position) {
  geometry.reset();
  if (entry_edge == 255) return {};
  auto direction = sharing::edge_direction_from_index(entry_edge);
  if (!direction) return std::unexpected(input::InputError::native("invalid entry edge").display());
  auto placed = input::warp_to_entry_edge(*direction, position);
  if (!placed) return std::unexpected(placed.error().display());
  geometry.emplace(HandoffGeometry{std::move(*placed), epoch, entry_edge, clock.now()});
  return {};
}

void take_and_serve_handoff_request(PacerContext& ctx) {
  auto request = ctx.port->take_pending_pointer_handoff();
  if (!request) return;
  TextResult answer;
  if (request->mode == PointerHandoffMode::Cancel) {
    ctx.geometry.reset();
  } else {
    auto placed = with_pointer_controller(*ctx.port, request->epoch, false, [&] {
      return place_pointer_for_handoff(ctx.geometry, *ctx.clock, request->epoch, request->edge, request->position);
    });
    answer = placed ? std::move(*placed) : std::unexpected(std::string("指针交接租约已失效"));
  }
  // A requester that gave up waiting no longer takes the answer.
  (void)request->reply.send(std::move(answer));
}

bool inject_pointer_packet(PacerContext& ctx, const PointerPacket& packet) {
  auto& w = ctx.window;
  auto started = ctx.clock->now();
  ++w.inject_calls;
  auto injected = with_pointer_controller(*ctx.port, packet.epoch, true, [&] {
    return dispatch_pointer_controller(*ctx.port, *ctx.injector, packet.dx, packet.dy);
  });
  if (!injected) return false;  // outside the lease: dropped silently
  w.inject_max_us = std::max(w.inject_max_us, micros_between(started, ctx.clock->now()));

  if (!*injected) {
    std::string text = injected->error().display();
    ++w.inject_failed;
    ctx.reporter.report(fmt::format("event=pointer_inject_failed error={} count={}", text, w.inject_failed));
    ctx.port->mark_handoff_failed(text);
    if (auto released = release_leased_input(ctx.port->lease(), packet.epoch, *ctx.injector); !released)
      ctx.reporter.report("event=pointer_failure_release_failed error=" + released.error().display());
    return true;
  }

  w.injected_dx += packet.dx;
  w.injected_dy += packet.dy;
  if ((packet.sequence & 63) == 0 && !ctx.acks->try_send(packet.sequence)) ++w.ack_dropped;

  if (!ctx.geometry || ctx.geometry->epoch != packet.epoch || ctx.clock->now() - ctx.geometry->placed_at < kReturnEdgeGuard)
    return false;
  auto at = input::pointer_edge_position(ctx.geometry->edge, packet.dx, packet.dy);
  if (!at.at_entry_edge) return false;
  if (auto released = release_leased_input(ctx.port->lease(), packet.epoch, *ctx.injector); !released) {
    ctx.port->mark_handoff_failed(released.error().display());
    ctx.reporter.report("event=boundary_release_failed error=" + released.error().display());
    return true;
  }
  asio::co_spawn(ctx.executor, notify_pointer_boundary(ctx.port, ctx.reporter, packet.epoch, at.position, ctx.geometry->entry_edge),
                 asio::detached);
  ctx.geometry.reset();
  return false;
}

uint32_t return_edge_millionths(double t) {
  double v = std::round(t * 1'000'000.0);
  if (!(v > 0)) return 0;
  if (v >= 4'294'967'295.0) return UINT32_MAX;
  return static_cast<uint32_t>(v);
}

base::Task<void> notify_pointer_boundary(std::shared_ptr<PointerSessionPort> port, PointerStatsReporter reporter, uint64_t epoch,
                                         double t, uint8_t entry_edge) {
  std::string error;
  auto edge = sharing::edge_direction_from_index(entry_edge);
  if (!std::isfinite(t) || t < 0.0 || t > 1.0 || !edge) {
    error = "ERR_TRANSPORT_CONTROL_FRAME: ERR_TRANSPORT_INVALID_RETURN_EDGE";
  } else {
    auto queued = co_await port->queue_return_edge(epoch, *edge, return_edge_millionths(t));
    if (queued) co_return;
    error = queued.error();
  }
  port->mark_handoff_failed(error);
  reporter.report("event=notify_pointer_boundary_failed error=" + error);
}

base::Task<void> send_pointer_applied_ack(std::shared_ptr<PointerSessionPort> port, std::shared_ptr<base::Channel<uint64_t>> acks,
                                          PointerStatsReporter reporter) {
  for (;;) {
    auto seq = co_await acks->receive();
    if (!seq) co_return;
    if (!port->input_applied_ack_agreed()) continue;
    auto queued = co_await port->queue_pointer_applied_ack(*seq);
    if (!queued) reporter.report(fmt::format("event=pointer_ack_failed seq={} error={}", *seq, queued.error()));
  }
}

}  // namespace danvelo::control
