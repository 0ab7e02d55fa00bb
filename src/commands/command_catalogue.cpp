#include "commands/command_catalogue.h"

namespace danvelo::commands {

Catalogue build_command_catalogue() {
  Catalogue catalogue;
  register_app_commands(catalogue);
  register_log_commands(catalogue);
  register_identity_commands(catalogue);
  register_pairing_commands(catalogue);
  register_pairing_session_commands(catalogue);
  register_transfer_local_commands(catalogue);
  register_transfer_commands(catalogue);
  register_transport_status_commands(catalogue);
  register_clipboard_commands(catalogue);
  register_lan_commands(catalogue);
  register_transport_commands(catalogue);
  register_sharing_commands(catalogue);
  register_url_permission_commands(catalogue);
  register_validation_commands(catalogue);
  register_remote_control_commands(catalogue);
  register_placement_commands(catalogue);
  return catalogue;
}

}  // namespace danvelo::commands
