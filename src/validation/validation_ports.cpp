#include "validation/validation_ports.h"

#include "transport/transport_queries.h"
#include "transport/transport_status.h"

namespace danvelo::validation {

void attach_transport_ports(ValidationPorts& ports, const transport::TransportServiceHandle& transport) {
  std::weak_ptr<transport::TransportService> weak = transport;
  ports.find_authenticated_session = [weak](std::string_view id) -> std::optional<transport::TransportSession> {
    auto service = weak.lock();
    if (!service) return std::nullopt;
    for (auto& session : transport::build_transport_status(*service).sessions)
      if (session.session_id == id && session.state == transport::TransportSessionState::Authenticated) return std::move(session);
    return std::nullopt;
  };
  ports.find_session_snapshot = [weak](std::string_view id) -> std::optional<transport::TransportSession> {
    auto service = weak.lock();
    if (!service) return std::nullopt;
    return transport::find_session_snapshot(*service, id);
  };
  ports.live_connection = [weak](std::string_view id) -> std::shared_ptr<const void> {
    auto service = weak.lock();
    if (!service) return nullptr;
    return transport::session_live_connection(*service, id);
  };
  ports.close_session_for_recovery_probe = [weak](std::string_view id) -> base::Status {
    auto service = weak.lock();
    if (!service) return base::fail("ERR_VALIDATION_NO_SESSION");
    return transport::close_session_for_recovery_probe(*service, id);
  };
  ports.owners.push_back(transport::make_owner_handle(transport));
}

void attach_sharing_ports(ValidationPorts& ports, const sharing::SharingServiceHandle& sharing) {
  std::weak_ptr<sharing::SharingService> weak = sharing;
  ports.sharing_snapshot = [weak]() -> SharingView {
    auto service = weak.lock();
    if (!service) return {};
    auto status = sharing::sharing_status_snapshot(*service);
    return SharingView{status.session_id, status.active, status.edge_armed};
  };
  ports.remote_control_capture = [weak] {
    auto service = weak.lock();
    return service && service->ports.capture_remote_control_active && service->ports.capture_remote_control_active();
  };
  ports.owners.push_back(sharing);
}

}  // namespace danvelo::validation
