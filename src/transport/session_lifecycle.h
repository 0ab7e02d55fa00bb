#pragma once
// Wires the transport's seams to the control channel and the session handshakes: queue depths,
// the controller edge, the peer boundary, the lease capability, pointer routes, the status ticker
// and the incoming handshake. Hooks already set (tests) are kept.
#include "transport/transport_service.h"

namespace danvelo::transport {

void install_session_lifecycle(TransportHooks& hooks);

}  // namespace danvelo::transport
