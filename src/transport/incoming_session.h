#pragma once
// The answering side of a peer session: one task per admitted attempt, from the QUIC handshake
// through authentication, hello and registration to the receivers, then the end of its record.
// Nothing is retried on this side.
#include <memory>
#include <string>

#include "base/async.h"
#include "net/quic/quic.h"
#include "transport/transport_service.h"

namespace danvelo::transport {

base::Task<void> run_incoming_session(TransportServiceHandle service, std::string session_id,
                                      std::unique_ptr<net::quic::Incoming> attempt);

}  // namespace danvelo::transport
