#include "startup/network_services.h"

#include "clipboard/clipboard_hooks.h"
#include "clipboard/clipboard_sync.h"
#include "discovery/discovery_service.h"
#include "diagnostics/log.h"
#include "pairing/trusted_store.h"
#include "placement/placement_service.h"
#include "platform/clipboard.h"
#include "platform/x11/x11_capture.h"
#include "platform/x11/x11_clipboard.h"
#include "input/injector.h"
#include "platform/x11/x11_desktop.h"
#include "sharing/sharing_startup.h"
#include "transfer/net/shared_files.h"
#include "transfer/net/transfer_endpoint.h"
#include "transport/session_lifecycle.h"
#include "transport/transport_service.h"
#include "validation/validation_startup.h"

namespace danvelo::startup {
namespace {

// What the transfer endpoint needs of the steps before it.
struct TransferWiring {
  transport::TransportServiceHandle transport;
  app::IdentityHandle identity;
  std::shared_ptr<transfer::TransferCache> cache;
  app::AppHandle* app = nullptr;
};

// The discovery service once it is started; the transport is started before it.
struct DiscoveryWiring {
  std::mutex mutex;
  std::weak_ptr<discovery::DiscoveryService> service;
};

// The neighbours' announcements that carry a device id and name `ip`.
std::vector<transport::AnnouncedName> announcements_naming(DiscoveryWiring& wiring, const std::string& ip) {
  std::shared_ptr<discovery::DiscoveryService> service;
  {
    std::lock_guard lock(wiring.mutex);
    service = wiring.service.lock();
  }
  std::vector<transport::AnnouncedName> names;
  if (!service) return names;
  if (auto state = service->state()->lock())
    for (const auto& [id, device] : (*state)->devices)
      if (device.device_id && std::any_of(device.addresses.begin(), device.addresses.end(), [&](const std::string& a) {
            std::string host = a.substr(0, a.rfind(':'));
            if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
            return host == ip;
          }))
        names.push_back({device.id, *device.device_id});
  return names;
}

}  // namespace

bool install_x11_backends(const std::string& display) {
  if (!platform::x11::install_x11_desktop(display)) return false;
  // A run that was killed while a key or button was held down left it down on the X server.
  input::log_released_input("start", input::release_held_input());
  platform::x11::install_x11_capture(display);
  if (auto board = platform::x11::X11Clipboard::open(display)) platform::install_clipboard(*board);
  return true;
}

void use_network_services(app::SetupOptions& setup, runtime::ServiceRegistry& registry, base::Executor executor) {
  // Discovery announces this computer and lists its neighbours from start-up on.
  auto discovered = std::make_shared<DiscoveryWiring>();
  setup.steps.start_discovery = [&registry, discovered](const identity::DeviceIdentitySummary& summary, bool listener_ready,
                                                        app::AppHandle& handle) -> app::PendingService {
    auto service = discovery::start_discovery(summary.display_name, summary.device_id, summary.device_code, listener_ready, &handle);
    if (service) registry.manage(service);
    std::lock_guard lock(discovered->mutex);
    discovered->service = service;
    return service;
  };
  setup.steps.restore_clipboard_sync = [](const std::filesystem::path& dir) { clipboard::restore_clipboard_sync(dir); };
  // The peer transport: the start-up keeps an owner handle; when the last owner handle goes the
  // endpoint is shut down.
  auto wiring = std::make_shared<TransferWiring>();
  setup.steps.start_transport_service = [executor, wiring, discovered](const app::IdentityHandle& identity,
                                                                      const app::PendingService& pairing,
                                                                      app::AppHandle& handle) -> app::PendingService {
    transport::TransportServiceOptions transport_options;
    clipboard::install_transport_clipboard_hooks(transport_options.hooks);
    transport::install_session_lifecycle(transport_options.hooks);
    transfer::install_transfer_transport_hooks(transport_options.hooks, executor);
    auto pairing_service = app::started_pairing_service(pairing);
    // The attempt budget weighs an address by the announcements that name it.
    transport_options.hooks.announcements_naming = [discovered](const std::string& ip) {
      return announcements_naming(*discovered, ip);
    };
    auto service = transport::start_transport_service(executor, &handle, identity, pairing_service, std::move(transport_options));
    wiring->transport = service;
    wiring->identity = identity;
    return transport::make_owner_handle(service);
  };
  // The process-wide transfer cells, then the transfer endpoint on UDP 24817.
  setup.steps.init_transfer_globals = [wiring](const app::PendingService& cache, app::AppHandle& handle) {
    wiring->cache = std::static_pointer_cast<transfer::TransferCache>(cache);
    wiring->app = &handle;
    transfer::init_transfer_globals(wiring->cache, &handle);
  };
  setup.steps.start_transfer_endpoint = [executor, wiring, &registry](uint16_t port) -> app::PendingService {
    transfer::TransferEndpointOptions endpoint_options;
    endpoint_options.port = port;
    auto trusted = wiring->transport ? wiring->transport->trusted_store : nullptr;
    auto state = std::make_shared<transfer::TransferEndpointState>(executor, wiring->app, wiring->identity, trusted, wiring->transport,
                                                                   wiring->cache, endpoint_options);
    transfer::set_transfer_endpoint_global(state);
    registry.manage(state);
    transfer::spawn_transfer_endpoint_task(state);
    return state;
  };
  setup.steps.register_transport_service = [](const app::PendingService& pending, runtime::ServiceRegistry& services) {
    services.manage(std::static_pointer_cast<transport::TransportService>(pending));
  };
  setup.steps.start_placements = [executor, discovered](const std::filesystem::path& data_dir, runtime::ServiceRegistry& services,
                                                        app::AppHandle& handle) {
    auto store = placement::load_placement_store(data_dir);
    if (!store) {
      diagnostics::log_line("placements", "event=placements_unavailable error=" + store.error());
      return;
    }
    auto service = std::make_shared<placement::PlacementService>();
    service->executor = executor;
    service->app = &handle;
    service->store = *store;
    service->transport = services.find<transport::TransportService>();
    {
      std::lock_guard lock(discovered->mutex);
      service->discovery = discovered->service;
    }
    service->sharing = services.find<sharing::SharingService>();
    service->capture = services.find<input::CaptureService>();
    service->permissions = services.find<app::PermissionStateStore>();
    services.manage(service);
    placement::start_placement_service(service);
  };
  // The sharing service after the transport, its capture sink and the topology watcher.
  sharing::use_sharing_services(setup, executor);
  // Interop validation right after the sharing service.
  validation::use_validation_state(setup, registry, executor);
}

}  // namespace danvelo::startup
