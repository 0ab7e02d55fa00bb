// Discovery, pairing and trust commands.
#include "commands/command_catalogue.h"
#include "discovery/discovery_service.h"
#include "pairing/flash_setting.h"

namespace danvelo::commands {

void register_pairing_commands(Catalogue& c) {
  c.add(sync_command("get_disallow_flash", [] { return pairing::disallow_flash(); }));
  c.add(sync_command(
      "set_disallow_flash",
      [](bool enabled, std::shared_ptr<discovery::DiscoveryService> discovery) -> base::Status {
        auto stored = pairing::set_disallow_flash_flag(enabled);
        // Re-announcing what is in effect is best effort: a service that has not started or fails
        // stays silent.
        if (pairing::disallow_flash() == enabled) (void)discovery->set_disallow_flash(enabled);
        return stored;
      },
      arg::Bool{"enabled"}, arg::Service<discovery::DiscoveryService>{"discovery"}));
}

}  // namespace danvelo::commands
