// The clipboard sync switch.
#include "clipboard/clipboard_sync.h"
#include "commands/command_catalogue.h"

namespace danvelo::commands {

void register_clipboard_commands(Catalogue& c) {
  c.add(sync_command("get_clipboard_sync", [] { return clipboard::clipboard_sync_enabled(); }));
  c.add(sync_command("set_clipboard_sync", [](bool enabled) { return clipboard::set_clipboard_sync_body(enabled); }, arg::Bool{"enabled"}));
}

}  // namespace danvelo::commands
