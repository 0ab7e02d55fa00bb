#pragma once
// What start-up does with the sharing service: the handle it registers, which carries the capture
// guard (dropping the last copy marks the service stopping and forces remote control off).
#include <memory>

#include "sharing/sharing_service.h"

namespace danvelo::sharing {

SharingServiceHandle guarded_sharing_handle(const SharingServiceHandle& service);

}  // namespace danvelo::sharing
