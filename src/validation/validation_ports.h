#pragma once
// The validation state's transport ports, read from the peer transport service.
#include "transport/transport_service.h"
#include "validation/interop_validation.h"

namespace danvelo::validation {

// Fills the session lookups and the probe's close from `transport` and keeps an owner handle of
// it; the sharing and capture ports are left as they are.
void attach_transport_ports(ValidationPorts& ports, const transport::TransportServiceHandle& transport);

}  // namespace danvelo::validation
