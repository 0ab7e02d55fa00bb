// Local-network and trust commands: the scan report, a fresh look at the network, renaming this
// device, and deleting a trusted device (which also ends its sessions).
#include <fmt/format.h>

#include "commands/command_catalogue.h"
#include "diagnostics/log.h"
#include "discovery/discovery_service.h"
#include "identity/identity_store.h"
#include "identity/identity_summary.h"
#include "pairing/pairing_operations.h"
#include "pairing/pairing_status.h"
#include "pairing/protocol_error.h"
#include "transport/transport_disconnect.h"

namespace danvelo::commands {
namespace {
constexpr const char* kTarget = "pairing.command";
}  // namespace

void register_lan_commands(Catalogue& c) {
  c.add(sync_command(
      "scan_lan",
      [](std::shared_ptr<discovery::DiscoveryService> discovery) { return discovery::to_json(discovery->scan_lan_body()); },
      arg::Service<discovery::DiscoveryService>{"discovery"}));
  c.add(sync_command(
      "refresh_lan", [](std::shared_ptr<discovery::DiscoveryService> discovery) { return discovery->refresh_lan(); },
      arg::Service<discovery::DiscoveryService>{"discovery"}));
  c.add(sync_command(
      "rename_device",
      [](std::string display_name, std::shared_ptr<identity::IdentityStore> store,
         std::shared_ptr<discovery::DiscoveryService> discovery) -> base::Result<base::json::Value> {
        auto summary = identity::rename_identity(*store, display_name);
        if (!summary) return base::fail(identity::format_identity_error(summary.error()));
        // Re-announcing is best effort.
        (void)discovery->rename_device(summary->display_name);
        return identity::identity_summary_json(*summary);
      },
      arg::Text{"displayName"}, arg::Service<identity::IdentityStore>{"identity"},
      arg::Service<discovery::DiscoveryService>{"discovery"}));
  c.add(sync_command(
      "delete_trusted_device",
      [](std::string device_id, std::shared_ptr<pairing::PairingService> pairing_service,
         std::shared_ptr<transport::TransportService> service) -> base::Result<base::json::Value> {
        diagnostics::log_line(kTarget, fmt::format("delete trusted requested device={}", device_id));
        auto status = pairing::forget_trusted_device(*pairing_service, device_id);
        if (!status) {
          const auto text = pairing::format_pairing_error(status.error());
          diagnostics::log_line(kTarget, fmt::format("delete trusted failed device={} error={}", device_id, text));
          return base::fail(text);
        }
        (void)transport::revoke_device_sessions(service, device_id);
        diagnostics::log_line(kTarget, fmt::format("delete trusted completed device={}", device_id));
        return pairing::to_json(*status);
      },
      arg::Text{"deviceId"}, arg::Service<pairing::PairingService>{"pairing"},
      arg::Service<transport::TransportService>{"transport"}));
}

}  // namespace danvelo::commands
