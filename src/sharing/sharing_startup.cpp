#include "sharing/sharing_startup.h"

#include "input/capture_guard.h"

namespace danvelo::sharing {

SharingServiceHandle guarded_sharing_handle(const SharingServiceHandle& service) {
  std::weak_ptr<SharingService> weak = service;
  auto guard = std::make_shared<input::CaptureGuard>(service, [weak] {
    if (auto s = weak.lock()) s->stopping.store(true);
  });
  return SharingServiceHandle(guard, service.get());
}

}  // namespace danvelo::sharing
