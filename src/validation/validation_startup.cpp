#include "validation/validation_startup.h"

#include "sharing/sharing_service.h"
#include "transport/transport_service.h"
#include "validation/interop_validation.h"
#include "validation/validation_ports.h"

namespace danvelo::validation {

void use_validation_state(app::SetupOptions& setup, runtime::ServiceRegistry& registry, base::Executor executor) {
  setup.steps.init_validation_state = [executor, &registry](const app::PendingService& transport, const app::PendingService& sharing,
                                                           app::AppHandle& handle) -> app::PendingService {
    ValidationPorts ports;
    if (transport) attach_transport_ports(ports, std::static_pointer_cast<transport::TransportService>(transport));
    if (sharing) attach_sharing_ports(ports, std::static_pointer_cast<sharing::SharingService>(sharing));
    auto state = init_validation_state(&handle, std::move(ports), executor);
    registry.manage(state);
    return state;
  };
}

}  // namespace danvelo::validation
