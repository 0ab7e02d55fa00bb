// The clipboard sync switch.
#include "clipboard/clipboard_sync.h"
#include "clipboard/watcher.h"
#include "commands/command_catalogue.h"

namespace danvelo::commands {

void register_clipboard_commands(Catalogue& c) {
  c.add(sync_command("get_clipboard_sync", [] { return clipboard::clipboard_sync_enabled(); }));
  c.add(sync_command(
      "set_clipboard_sync",
      [](bool enabled) {
        auto set = clipboard::set_clipboard_sync_body(enabled);
        if (enabled) clipboard::wake_clipboard_watchers();  // the current content is looked at again now
        return set;
      },
      arg::Bool{"enabled"}));
}

}  // namespace danvelo::commands
