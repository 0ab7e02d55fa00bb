#pragma once
// What the controlled side's pointer path uses of its session: its input lease, the pointer handoff request slot the dispatcher fills, the
// negotiated protocol and peer platform, and the control stream for the two frames it sends.
// The control session implements it; tests give fakes.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/async_channel.h"
#include "control/control_session.h"
#include <functional>

#include "control/input_lease.h"
#include "input/injector.h"
#include "sharing/geometry.h"

namespace danvelo::control {

using TextResult = std::expected<void, std::string>;

class PointerSessionPort {
 public:
  virtual ~PointerSessionPort() = default;

  // The session's input lease (controlled side).
  virtual InputLeaseState& lease() = 0;
  // Sets the session's closing flag, clears its controller epoch and logs the reason.
  virtual void mark_handoff_failed(std::string_view reason) = 0;

  virtual std::optional<PointerHandoffRequest> take_pending_pointer_handoff() = 0;
  // Has `wake` called whenever a handoff request is left for the pacer (empty: no more); false
  // when this port cannot, and then the pacer keeps looking for requests on its own.
  virtual bool set_pacer_wake(std::function<void()> wake) {
    (void)wake;
    return false;
  }
  virtual uint8_t peer_runtime_platform() = 0;  // 255 unknown
  virtual bool input_applied_ack_agreed() = 0;

  // Queues ReturnEdge {epoch, edge, position in millionths} / InputAppliedAck {datagram channel,
  // sequence} on the control stream and waits for the write; the error's text form on failure.
  virtual base::Task<TextResult> queue_return_edge(uint64_t epoch, sharing::EdgeDirection edge, uint32_t position) = 0;
  virtual base::Task<TextResult> queue_pointer_applied_ack(uint64_t sequence) = 0;
};

// The port of a live control session: its lease and handoff slot, its negotiated protocol and
// peer platform, and its writer for ReturnEdge and InputAppliedAck {datagram}.
std::shared_ptr<PointerSessionPort> control_session_pointer_port(std::shared_ptr<ControlSession> session);

}  // namespace danvelo::control
