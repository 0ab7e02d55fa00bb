// The transport status, as the status event carries it.
#include "commands/command_catalogue.h"
#include "transport/transport_service.h"
#include "transport/transport_status.h"

namespace danvelo::commands {

void register_transport_status_commands(Catalogue& c) {
  c.add(sync_command(
      "transport_status",
      [](std::shared_ptr<transport::TransportService> service) {
        return transport::transport_status_json(transport::build_transport_status(*service));
      },
      arg::Service<transport::TransportService>{"transport"}));
}

}  // namespace danvelo::commands
