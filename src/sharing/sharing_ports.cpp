#include "sharing/sharing_ports.h"

#include "control/handoff_service.h"
#include "control/leased_input.h"
#include "control/pointer_route.h"
#include "input/capture_shared.h"
#include "input/capture_service.h"
#include "platform/desktop.h"
#include "platform/input_injection.h"
#include "transport/transport_queries.h"
#include "transport/transport_service.h"

namespace danvelo::sharing {

SharingPorts transport_sharing_ports(std::shared_ptr<transport::TransportService> t) {
  SharingPorts p;
  p.has_live_sessions = [t] { return transport::has_live_sessions(*t); };
  p.find_session_for_device = [t](std::string_view id) { return transport::find_authenticated_session_for_device(*t, id); };
  p.find_session_snapshot = [t](std::string_view id) { return transport::find_session_snapshot(*t, id); };
  p.session_close_reason = [t](std::string_view id) { return transport::session_close_reason(*t, id); };
  p.find_route_handles = [t](std::string_view id) -> std::optional<RouteHandles> {
    auto live = t->live.lock();
    if (!live) return std::nullopt;
    auto it = (*live)->find(std::string(id));
    if (it == (*live)->end()) return std::nullopt;
    return RouteHandles{it->second.pointer, it->second.control};
  };
  p.session_input_lease_ready = [t](std::string_view id) { return transport::find_session_handles(*t, id); };
  p.take_peer_boundary = [t](std::string_view id) { return transport::session_control_state(*t, id); };
  p.request_pointer_handoff = [t](std::string id, uint64_t epoch, uint8_t edge, double position) {
    return control::request_pointer_handoff(t, std::move(id), epoch, edge, position);
  };
  p.release_peer_lease = [t](std::string id, uint64_t epoch) -> base::Task<base::Status> {
    bool live_now = false;
    {
      auto live = t->live.lock();
      if (!live) co_return base::fail("ERR_TRANSPORT_ACTIVE_SESSION_LOCKED");
      live_now = (*live)->contains(id);
    }
    if (live_now) co_return co_await control::cancel_pointer_handoff(t, std::move(id), epoch);
    // A peer that ended the session on purpose released its lease with it: local at once.
    if (transport::closed_by_peer_on_purpose(transport::session_close_reason(*t, id))) {
      control::forget_release_credential(*t, std::string(id));
      co_return base::Status{};
    }
    co_return co_await control::await_release_credential_expiry(t, std::move(id), epoch);
  };
  p.send_leased_input = [t](std::string id, uint64_t epoch, input::InputEvent event, bool with_next_write) -> base::Task<base::Status> {
    std::shared_ptr<control::ControlSession> control;
    {
      auto live = t->live.lock();
      if (!live) co_return base::fail("ERR_TRANSPORT_ACTIVE_SESSION_LOCKED");
      auto it = (*live)->find(id);
      if (it == (*live)->end() || !it->second.control) co_return base::fail("ERR_TRANSPORT_NO_AUTHED_SESSION");
      control = it->second.control;
    }
    auto sent = co_await control::send_leased_input(std::move(control), epoch, std::move(event),
                                                    with_next_write ? control::LeasedSend::WithNextWrite : control::LeasedSend::Now);
    if (!sent) co_return base::fail(sent.error().display());
    co_return base::Status{};
  };
  p.accumulate_pointer_motion = [](control::PointerRoute& route, uint64_t epoch, int32_t dx, int32_t dy) -> base::Status {
    auto r = control::accumulate_pointer_motion(route, epoch, dx, dy);
    if (!r) return base::fail(control::datagram_error_text(r.error()));
    return {};
  };
  p.capture_remote_control_active = [] { return input::capture_shared().remote_control_active.load(); };
  p.capture_force_enable_remote_control = [] { input::capture_force_enable_remote_control(); };
  p.capture_force_disable_remote_control = [] { input::capture_force_disable_remote_control(); };
  p.local_buttons_held = [] {
    auto& in = *platform::desktop()->input;
    // Left, right, middle, back, forward.
    for (uint8_t vk : {uint8_t{0x01}, uint8_t{0x02}, uint8_t{0x04}, uint8_t{0x05}, uint8_t{0x06}})
      if (in.async_key_down(vk)) return true;
    return false;
  };
  if (t) p.sessions_changed = t->status_changed;
  p.capture_changed = input::capture_shared().remote_control_active.changed();
  return p;
}

}  // namespace danvelo::sharing
