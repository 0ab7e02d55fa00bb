#include "startup/network_services.h"

#include "clipboard/clipboard_hooks.h"
#include "clipboard/clipboard_sync.h"
#include "discovery/discovery_service.h"
#include "platform/clipboard.h"
#include "platform/x11/x11_capture.h"
#include "platform/x11/x11_clipboard.h"
#include "platform/x11/x11_desktop.h"
#include "sharing/sharing_startup.h"
#include "transport/session_lifecycle.h"
#include "transport/transport_service.h"
#include "validation/validation_startup.h"

namespace danvelo::startup {

bool install_x11_backends(const std::string& display) {
  if (!platform::x11::install_x11_desktop(display)) return false;
  platform::x11::install_x11_capture(display);
  if (auto board = platform::x11::X11Clipboard::open(display)) platform::install_clipboard(*board);
  return true;
}

void use_network_services(app::SetupOptions& setup, runtime::ServiceRegistry& registry, base::Executor executor) {
  // Discovery announces this computer and lists its neighbours from start-up on.
  setup.steps.start_discovery = [&registry](const identity::DeviceIdentitySummary& summary, bool listener_ready,
                                            app::AppHandle& handle) -> app::PendingService {
    auto service = discovery::start_discovery(summary.display_name, summary.device_id, summary.device_code, listener_ready, &handle);
    if (service) registry.manage(service);
    return service;
  };
  setup.steps.restore_clipboard_sync = [](const std::filesystem::path& dir) { clipboard::restore_clipboard_sync(dir); };
  // The peer transport: the start-up keeps an owner handle; when the last owner handle goes the
  // endpoint is shut down.
  setup.steps.start_transport_service = [executor](const app::IdentityHandle& identity, const app::PendingService& pairing,
                                                  app::AppHandle& handle) -> app::PendingService {
    transport::TransportServiceOptions transport_options;
    clipboard::install_transport_clipboard_hooks(transport_options.hooks);
    transport::install_session_lifecycle(transport_options.hooks);
    auto service = transport::start_transport_service(executor, &handle, identity, app::started_pairing_service(pairing),
                                                      std::move(transport_options));
    return transport::make_owner_handle(service);
  };
  setup.steps.register_transport_service = [](const app::PendingService& pending, runtime::ServiceRegistry& services) {
    services.manage(std::static_pointer_cast<transport::TransportService>(pending));
  };
  // The sharing service after the transport, its capture sink and the topology watcher.
  sharing::use_sharing_services(setup, executor);
  // Interop validation right after the sharing service.
  validation::use_validation_state(setup, registry, executor);
}

}  // namespace danvelo::startup
