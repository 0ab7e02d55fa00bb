#pragma once
// Everything the sharing service asks of the transport, the control channel and the capture
// service. transport_sharing_ports() fills the product's; tests replace members with fakes.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/async.h"
#include "base/async_sync.h"
#include "base/result.h"
#include "input/input_event.h"
#include "transport/session_record.h"

namespace danvelo::control {
class ControlSession;
class PointerRoute;
}  // namespace danvelo::control

namespace danvelo::transport {
class TransportService;
}

namespace danvelo::sharing {

// The live handles the sharing service keeps in its pointer binding.
struct RouteHandles {
  std::shared_ptr<control::PointerRoute> pointer;
  std::shared_ptr<control::ControlSession> control;
};

struct SharingPorts {
  // Transport queries.
  std::function<bool()> has_live_sessions;
  std::function<std::optional<transport::TransportSession>(std::string_view device_id)> find_session_for_device;
  std::function<std::optional<transport::TransportSession>(std::string_view session_id)> find_session_snapshot;
  // Why an ended session closed (none while open or unknown).
  std::function<std::optional<transport::SessionCloseReason>(std::string_view session_id)> session_close_reason;
  std::function<std::optional<RouteHandles>(std::string_view session_id)> find_route_handles;
  std::function<bool(std::string_view session_id)> session_input_lease_ready;
  // The peer's return-edge notice of the current epoch, taken once: (edge 0..3, ratio); 255 none.
  std::function<std::pair<uint8_t, double>(std::string_view session_id)> take_peer_boundary;
  // Control channel. The entry edge is the wire code: 1 left, 2 right, 3 top, 4 bottom.
  std::function<base::Task<base::Status>(std::string session_id, uint64_t epoch, uint8_t entry_edge, double position)>
      request_pointer_handoff;
  // Ends the peer's lease for the epoch: a cancel while the session is live, else the wait for
  // the confirmed expiry; the failure's text otherwise.
  std::function<base::Task<base::Status>(std::string session_id, uint64_t epoch)> release_peer_lease;
  // `with_next_write`: the event rides with the session's next write (the periodic state sync).
  std::function<base::Task<base::Status>(std::string session_id, uint64_t epoch, input::InputEvent event, bool with_next_write)>
      send_leased_input;
  // Adds motion to the session's accumulator under the epoch; the refusal's text.
  std::function<base::Status(control::PointerRoute& route, uint64_t epoch, int32_t dx, int32_t dy)> accumulate_pointer_motion;
  // Capture service.
  std::function<bool()> capture_remote_control_active;
  std::function<void()> capture_force_enable_remote_control;
  std::function<void()> capture_force_disable_remote_control;
  std::function<bool()> local_buttons_held;
  // Woken (all) after each change of the sessions and of capture's remote-control flag: the
  // watchdog sleeps on them. Null: never woken.
  std::shared_ptr<base::Notify> sessions_changed;
  std::shared_ptr<base::Notify> capture_changed;
};

SharingPorts transport_sharing_ports(std::shared_ptr<transport::TransportService> transport);

}  // namespace danvelo::sharing
