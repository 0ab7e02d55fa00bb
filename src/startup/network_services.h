#pragma once
// The program's network services and desktop backends as the start-up sequence wires them; the
// desktop program and the test host's network mode use the same functions.
#include <string>

#include "app/setup.h"
#include "base/async.h"
#include "runtime/service_registry.h"

namespace danvelo::startup {

// The X11 desktop (injection, displays), capture and clipboard backends on `display`. Returns
// false when the display cannot be opened (the backends then stay unavailable).
bool install_x11_backends(const std::string& display);

// Discovery over multicast DNS, clipboard sync restored from its file, the peer transport with
// the session lifecycle, clipboard and shared-file hooks, the transfer endpoint, screen sharing
// with the display topology, and interop validation.
// `registry` must outlive the start-up sequence's services; `executor` runs their tasks.
void use_network_services(app::SetupOptions& setup, runtime::ServiceRegistry& registry, base::Executor executor);

}  // namespace danvelo::startup
