// Discovery, pairing and trust commands.
#include "commands/command_catalogue.h"
#include "pairing/flash_setting.h"

namespace danvelo::commands {

void register_pairing_commands(Catalogue& c) {
  c.add(sync_command("get_disallow_flash", [] { return pairing::disallow_flash(); }));
  // Until the discovery service exists there is no announcement to update: the row takes only
  // its argument. With discovery it also takes the "discovery" service and re-announces.
  c.add(sync_command("set_disallow_flash", [](bool enabled) { pairing::set_disallow_flash_flag(enabled); }, arg::Bool{"enabled"}));
}

}  // namespace danvelo::commands
