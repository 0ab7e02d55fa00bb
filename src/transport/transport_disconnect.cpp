#include "transport/transport_disconnect.h"

#include "control/control_clock.h"
#include "control/control_session.h"
#include "control/control_writer.h"
#include "control/peer_notices.h"
#include "diagnostics/log.h"
#include "input/injector.h"

namespace danvelo::transport {

base::Task<base::Result<TransportStatus>> disconnect_transport_session(TransportServiceHandle service, std::string session_id) {
  using namespace asio::experimental::awaitable_operators;
  diagnostics::log_line(kTransportLogTarget, "event=disconnect_requested session=" + session_label(session_id));
  std::optional<SessionHandles> handles;
  {
    auto live = service->live.lock();
    if (!live) co_return base::fail("ERR_TRANSPORT_ACTIVE_SESSION_LOCKED");
    if (auto it = (*live)->find(session_id); it != (*live)->end()) handles = it->second;
  }
  if (handles) {
    if (handles->control) {
      auto& control = *handles->control;
      control::ClosingExchange exchange(control);  // the session stays up for the notice and its ack
      control.closing->store(true);
      auto clock = control::control_clock();
      auto waiter = control.disconnect_acked->subscribe();  // armed before the notice goes out
      if (control.writer) {
        const control::ControlMessage notice = control::msg::Disconnect{};
        auto queued = control::queue_control_frame(*control.writer, notice);
        auto send_limit = clock->sleep_until(clock->now() + kDisconnectSendDeadline);
        auto sent = co_await (std::move(queued) || std::move(send_limit));
        if (sent.index() == 0 && std::get<0>(sent)) {
          auto acked = waiter.wait();
          auto ack_limit = clock->sleep_until(clock->now() + kDisconnectAckDeadline);
          (void)co_await (std::move(acked) || std::move(ack_limit));
        }
      }
    }
    close_live_session_user_disconnected(*service, session_id, std::nullopt, *handles);
    (void)take_session_handles(*service, session_id);
    close_connection(*handles, kCloseUserDisconnect);
    co_return build_transport_status(*service);
  }
  {
    auto table = service->sessions.lock();
    if (!table) co_return base::fail("ERR_TRANSPORT_SESSION_LOCKED");
    auto it = (*table)->find(session_id);
    if (it == (*table)->end() || !is_active(it->second.state)) co_return base::fail("ERR_TRANSPORT_NO_DISCONNECTABLE_SESSION");
  }
  mark_session_user_disconnected(*service, session_id);
  co_return build_transport_status(*service);
}

std::vector<std::string> revoke_device_sessions(TransportServiceHandle service, std::string_view device_id) {
  std::vector<std::string> ids;
  {
    // A registration that has passed its trust check finishes first; any later one sees the
    // trust gone.
    std::lock_guard registering(service->registration);
    if (auto table = service->sessions.lock()) {
      for (const auto& [id, r] : **table)
        if (r.remote_device_id && *r.remote_device_id == device_id && is_active(r.state)) ids.push_back(id);
    }
  }
  for (const auto& id : ids) {
    if (auto handles = take_session_handles(*service, id)) {
      if (handles->control && handles->connection) {
        // The peer's input stops here; the notice and the close follow in the background.
        control::stop_revoked_peer_input(*handles->control, input::system_injector());
        asio::co_spawn(service->executor, control::notify_peer_release_task(handles->connection, handles->control), asio::detached);
      } else {
        close_connection(*handles, kCloseTrustRevoked);
      }
    }
    mark_session_trust_revoked(*service, id);
  }
  if (const auto& revoked = service->hooks().trust_revoked) revoked(std::string(device_id));
  return ids;
}

}  // namespace danvelo::transport
