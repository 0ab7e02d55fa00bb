#include "transport/session_lifecycle.h"

#include "control/control_session.h"
#include "control/pointer_route.h"
#include "transport/incoming_session.h"
#include "transport/session_receivers.h"

namespace danvelo::transport {

void install_session_lifecycle(TransportHooks& hooks) {
  if (!hooks.control_queue_depths)
    hooks.control_queue_depths = [](control::ControlSession& s) { return control::control_queue_depths(s); };
  if (!hooks.controller_edge_code) hooks.controller_edge_code = [](control::ControlSession& s) { return s.controller_edge->load(); };
  if (!hooks.take_peer_boundary) hooks.take_peer_boundary = [](control::ControlSession& s) { return control::take_peer_boundary(s); };
  if (!hooks.supports_input_lease)
    hooks.supports_input_lease = [](control::ControlSession& s) {
      auto agreed = s.protocol.get();
      return agreed && agreed->has(control::capability::kInputLease);
    };
  if (!hooks.pointer_pending)
    hooks.pointer_pending = [](control::PointerRoute& route) {
      auto summed = route.parts().accumulator.peek();
      return summed.dx != 0 || summed.dy != 0;
    };
  if (!hooks.accumulate_pointer_motion)
    hooks.accumulate_pointer_motion = [](control::PointerRoute& route, int32_t dx, int32_t dy) -> base::Status {
      auto r = control::accumulate_pointer_motion(route, route.epoch(), dx, dy);
      if (!r) return base::fail(control::datagram_error_text(r.error()));
      return {};
    };
  if (!hooks.status_ticker)
    hooks.status_ticker = [](TransportServiceHandle service) {
      auto ex = service->executor;
      asio::co_spawn(ex, status_emitter_task(std::move(service)), asio::detached);
    };
  if (!hooks.run_incoming_session)
    hooks.run_incoming_session = [](TransportServiceHandle service, std::string id, std::unique_ptr<net::quic::Incoming> in) {
      auto ex = service->executor;
      asio::co_spawn(ex, run_incoming_session(std::move(service), std::move(id), std::move(in)), asio::detached);
    };
}

}  // namespace danvelo::transport
