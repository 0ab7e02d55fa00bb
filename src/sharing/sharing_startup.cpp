#include "sharing/sharing_startup.h"

#include "input/capture_guard.h"
#include "input/capture_service.h"
#include "sharing/topology.h"
#include "transport/transport_service.h"

namespace danvelo::sharing {

SharingServiceHandle guarded_sharing_handle(const SharingServiceHandle& service) {
  std::weak_ptr<SharingService> weak = service;
  auto guard = std::make_shared<input::CaptureGuard>(service, [weak] {
    if (auto s = weak.lock()) s->stopping.request();
  });
  return SharingServiceHandle(guard, service.get());
}

void use_sharing_services(app::SetupOptions& setup, base::Executor executor) {
  auto started = std::make_shared<std::weak_ptr<SharingService>>();
  setup.steps.start_sharing_service = [executor, started](const app::PendingService& transport,
                                                          app::AppHandle& handle) -> app::PendingService {
    auto service = start_sharing_service(executor, std::static_pointer_cast<transport::TransportService>(transport), &handle);
    *started = service;
    return guarded_sharing_handle(service);
  };
  setup.steps.install_capture_sink = [](const app::CaptureHandle& capture, const app::PendingService& pending) -> base::Status {
    if (!capture || !pending) return base::fail("sharing service is missing");
    return input::install_capture_sink(*capture, make_capture_event_sink(std::static_pointer_cast<SharingService>(pending)));
  };
  setup.steps.release_sharing_guard = [started](const app::PendingService&) {
    if (auto service = started->lock()) service->stopping.request();
    input::capture_force_disable_remote_control();
  };
  setup.steps.register_sharing_service = [](const app::PendingService& pending, runtime::ServiceRegistry& services) {
    services.manage(std::static_pointer_cast<SharingService>(pending));
  };
  setup.steps.start_topology_service = [executor, started](app::AppHandle& handle) -> app::PendingService {
    return start_topology_service(executor, &handle, *started);
  };
  setup.steps.register_topology_service = [](const app::PendingService& pending, runtime::ServiceRegistry& services) {
    services.manage(std::static_pointer_cast<TopologyService>(pending));
  };
}

}  // namespace danvelo::sharing
