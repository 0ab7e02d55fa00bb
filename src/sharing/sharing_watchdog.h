#pragma once
// The watchdog: while a route is set, notices the peer's return-edge notice and a lost capture
// or session; asleep otherwise.
#include <chrono>
#include <memory>

#include "base/async.h"
#include "sharing/sharing_state.h"

namespace danvelo::sharing {

inline constexpr std::chrono::milliseconds kWatchdogPeriod{100};

// One watchdog round; false when the watchdog must end.
bool sharing_watchdog_tick(const SharingServiceHandle& service);
base::Task<void> sharing_watchdog(std::weak_ptr<SharingService> service);

}  // namespace danvelo::sharing
