#pragma once
// What start-up does with the sharing service: the handle it registers, which carries the capture
// guard (dropping the last copy marks the service stopping and forces remote control off), and
// the start-up steps that create the service after the transport, install it as the capture
// service's event sink and start the topology watcher.
#include <memory>

#include "app/setup.h"
#include "base/async.h"
#include "sharing/sharing_service.h"

namespace danvelo::sharing {

SharingServiceHandle guarded_sharing_handle(const SharingServiceHandle& service);

// Fills the sharing, sink, guard and topology steps of `setup`; `executor` runs their tasks.
void use_sharing_services(app::SetupOptions& setup, base::Executor executor);

}  // namespace danvelo::sharing
