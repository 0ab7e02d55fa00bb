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
  ports.close_session_for_recovery_probe = [weak](std::string_view id) -> base::Status {
    auto service = weak.lock();
    if (!service) return base::fail("ERR_VALIDATION_NO_SESSION");
    return transport::close_session_for_recovery_probe(*service, id);
  };
  ports.owners.push_back(transport::make_owner_handle(transport));
}

}  // namespace danvelo::validation
