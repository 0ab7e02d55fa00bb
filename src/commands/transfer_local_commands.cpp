// The file-transfer drawer's local commands: file dialogs, showing a file in the file
// manager, the default download folder and path inspection.
#include "app/process_entry.h"
#include "commands/command_catalogue.h"
#include "transfer/local_paths.h"

namespace danvelo::commands {

void register_transfer_local_commands(Catalogue& c) {
  c.add(sync_command("pick_transfer_files", [] { return transfer::pick_transfer_files_body(app::language_is_english()); }));
  c.add(sync_command("pick_download_directory", [] { return transfer::pick_download_directory_body(app::language_is_english()); }));
  c.add(sync_command("show_file_in_folder", [](const std::string& path) { return transfer::show_file_in_folder_body(path); },
                     arg::Text{"path"}));
  c.add(sync_command("get_default_downloads_dir", transfer::get_default_downloads_dir_body));
  c.add(sync_command("inspect_transfer_paths", [](const std::vector<std::string>& paths) { return transfer::inspect_transfer_paths_body(paths); },
                     arg::TextList{"paths"}));
}

}  // namespace danvelo::commands
