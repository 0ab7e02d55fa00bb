#pragma once
// The validation state's ports, read from the peer transport and the sharing service.
#include "sharing/sharing_service.h"
#include "transport/transport_service.h"
#include "validation/interop_validation.h"

namespace danvelo::validation {

// Fills the session lookups and the probe's close from `transport` and keeps an owner handle of
// it; the sharing and capture ports are left as they are.
void attach_transport_ports(ValidationPorts& ports, const transport::TransportServiceHandle& transport);
// Fills the sharing view and the capture flag from `sharing` and keeps a reference to it.
void attach_sharing_ports(ValidationPorts& ports, const sharing::SharingServiceHandle& sharing);

}  // namespace danvelo::validation
