#pragma once
// The application's command table, assembled from each area's rows.
#include "commands/catalogue.h"

namespace danvelo::commands {

// Runtime, language, permission, window and exit commands.
void register_app_commands(Catalogue& catalogue);
// The four log commands.
void register_log_commands(Catalogue& catalogue);
// Device identity commands.
void register_identity_commands(Catalogue& catalogue);
// Discovery, pairing and trust commands.
void register_pairing_commands(Catalogue& catalogue);
// Pairing session commands: status, device code, start, confirm, reject.
void register_pairing_session_commands(Catalogue& catalogue);
// File dialogs, showing a file in the file manager, the download folder, path inspection.
void register_transfer_local_commands(Catalogue& catalogue);
// Shared files: listing, uploads, deletions, refresh, downloads and their cancellation.
void register_transfer_commands(Catalogue& catalogue);
// The transport status.
void register_transport_status_commands(Catalogue& catalogue);
// The clipboard sync switch.
void register_clipboard_commands(Catalogue& catalogue);
// Scan report, network refresh, device rename and trusted-device deletion.
void register_lan_commands(Catalogue& catalogue);
// Connect, disconnect, input and pointer through peer transport sessions.
void register_transport_commands(Catalogue& catalogue);
// Sharing status, layout and topology; capture status, start, stop and loopback.
void register_sharing_commands(Catalogue& catalogue);
// Opening a web link; the permission-settings row.
void register_url_permission_commands(Catalogue& catalogue);
// Interop validation and the recovery probe.
void register_validation_commands(Catalogue& catalogue);
// Starting and stopping remote control directly.
void register_remote_control_commands(Catalogue& catalogue);
void register_placement_commands(Catalogue& catalogue);

// Every area's rows.
Catalogue build_command_catalogue();

}  // namespace danvelo::commands
