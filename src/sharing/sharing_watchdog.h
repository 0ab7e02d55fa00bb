#pragma once
// The watchdog: while a route is set, notices the peer's return-edge notice and a lost capture
// or session. It has no period: it looks once when it starts and again after each change of what
// it looks at (the route, the transition and remote-control flags, the routed session's notice,
// the sessions, capture's remote-control flag), and sleeps in between.
#include <memory>

#include "base/async.h"
#include "sharing/sharing_state.h"

namespace danvelo::sharing {

// One watchdog round; false when the watchdog must end.
bool sharing_watchdog_tick(const SharingServiceHandle& service);
base::Task<void> sharing_watchdog(std::weak_ptr<SharingService> service);

}  // namespace danvelo::sharing
