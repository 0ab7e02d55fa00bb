#pragma once
// What the pacer does for one session on the controlled computer: lease-gated injection of each
// pointer packet, the cursor placement a handoff asks for, the return-edge notice when the
// cursor presses back against the entry edge, and the acknowledgement of sampled sequences.
#include <cstdint>
#include <memory>
#include <optional>

#include "base/async_channel.h"
#include "base/clock.h"
#include "control/pointer_session_port.h"
#include "control/pointer_stats.h"
#include "input/pointer_scaling.h"

namespace danvelo::control {

inline constexpr std::chrono::milliseconds kReturnEdgeGuard{350};

// The placement of the current handoff (at most one, owned by the pacer).
struct HandoffGeometry {
  input::EntryEdgeGeometry edge;  // display rectangles, exposed segments, entry segment
  uint64_t epoch = 0;
  uint8_t entry_edge = 0;  // 0..3
  base::Instant placed_at;
};

// One accepted datagram on its way to the pacer.
struct PointerPacket {
  base::Instant arrival;
  uint64_t epoch = 0;
  uint64_t sequence = 0;
  int32_t dx = 0;
  int32_t dy = 0;
};

// The pacer's stats window (all but reports_dropped reset at each window end).
struct PacerWindow {
  uint64_t packets = 0;
  uint64_t last_seq = 0;
  uint64_t queue_depth_max = 0;
  uint32_t packet_delta_abs_max = 0;
  int64_t received_dx = 0, received_dy = 0;
  int64_t injected_dx = 0, injected_dy = 0;
  uint64_t inject_calls = 0;
  uint64_t inject_failed = 0;
  uint64_t ack_dropped = 0;
  uint64_t queue_wait_max_us = 0;
  uint64_t inject_max_us = 0;
  void reset() { *this = PacerWindow{}; }
};

// The state the pacer's operations share.
struct PacerContext {
  std::shared_ptr<PointerSessionPort> port;
  input::Injector* injector = nullptr;
  const base::Clock* clock = nullptr;
  base::Executor executor;  // where the return-edge notice runs
  PointerStatsReporter reporter;
  std::shared_ptr<base::Channel<uint64_t>> acks;  // the pacer's end offers, never waits
  std::optional<HandoffGeometry> geometry;
  PacerWindow window;
  uint64_t reports_dropped = 0;
};

// Runs `op` under the lease for `epoch` with the thread's injection platform set to the lease's
// controller platform; none when the lease refused.
template <class F>
auto with_pointer_controller(PointerSessionPort& port, uint64_t epoch, bool require_active, F&& op)
    -> std::optional<decltype(op())> {
  std::optional<decltype(op())> out;
  if (!run_under_input_lease(port.lease(), epoch, require_active, [&] { out.emplace(op()); })) return std::nullopt;
  return out;
}

// Injects relative motion when the peer's platform (Windows or macOS) is the thread's.
input::InputResult<> dispatch_pointer_controller(PointerSessionPort& port, input::Injector& injector, int32_t dx, int32_t dy);

// Forgets the cached placement; for an edge other than 255 warps the cursor onto the entry edge
// and caches the new placement. The injection error's text on failure.
TextResult place_pointer_for_handoff(std::optional<HandoffGeometry>& geometry, const base::Clock& clock, uint64_t epoch,
                                     uint8_t entry_edge, double position);

// Serves the request waiting in the session's handoff slot, if any.
void take_and_serve_handoff_request(PacerContext& ctx);

// Injects one packet; true when the pacer must stop.
bool inject_pointer_packet(PacerContext& ctx, const PointerPacket& packet);

// Sends the return-edge notice for position `t` along the entry edge (0..3).
base::Task<void> notify_pointer_boundary(std::shared_ptr<PointerSessionPort> port, PointerStatsReporter reporter, uint64_t epoch,
                                         double t, uint8_t entry_edge);

// The return-edge position in millionths: t × 1,000,000 rounded half away from zero, clamped to u32.
uint32_t return_edge_millionths(double t);

// Acknowledges each offered sequence on the control stream when the session agreed to it; ends
// when the queue closes.
base::Task<void> send_pointer_applied_ack(std::shared_ptr<PointerSessionPort> port, std::shared_ptr<base::Channel<uint64_t>> acks,
                                          PointerStatsReporter reporter);

}  // namespace danvelo::control
