// Device identity commands.
#include "commands/command_catalogue.h"
#include "identity/identity_store.h"

namespace danvelo::commands {

void register_identity_commands(Catalogue& c) {
  c.add(sync_command(
      "device_identity",
      [](std::shared_ptr<identity::IdentityStore> store) -> base::Result<base::json::Value> {
        auto summary = identity::device_identity_summary(*store);
        if (!summary) return base::fail(identity::format_identity_error(summary.error()));
        return identity::identity_summary_json(*summary);
      },
      arg::Service<identity::IdentityStore>{"identity"}));
}

}  // namespace danvelo::commands
