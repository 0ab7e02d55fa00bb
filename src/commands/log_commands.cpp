// The front end's log commands.
#include "commands/command_catalogue.h"
#include "diagnostics/renderer_log.h"

namespace danvelo::commands {

void register_log_commands(Catalogue& c) {
  c.add(sync_command(
      "chronik_write", [](const diagnostics::ChronikPayload& payload) { diagnostics::chronik_write(payload); },
      arg::Record<diagnostics::ChronikPayload>{"payload", diagnostics::read_chronik_payload}));
  c.add(sync_command("chronik_get_log_dir", diagnostics::chronik_get_log_dir));
  c.add(sync_command("chronik_open_log_dir", diagnostics::chronik_open_log_dir));
  c.add(sync_command("chronik_read_recent_logs", diagnostics::chronik_read_recent_logs));
}

}  // namespace danvelo::commands
