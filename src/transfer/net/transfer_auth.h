#pragma once
// The identity proofs of a transfer connection: the dialling side opens the first bidirectional
// stream and proves itself first; both proofs are bound to this connection's exporter under the
// transfer labels. The whole exchange is bounded by the endpoint's handshake limit.
#include <string>

#include "base/async.h"
#include "base/result.h"
#include "net/quic/quic.h"
#include "pairing/protocol.h"

namespace danvelo::transfer {

struct TransferEndpointState;

enum class TransferRole { Client, Server };

struct TransferPeer {
  std::string device_id;
  std::string display_name;
  pairing::PublicKeyBytes public_key{};
};

// The proven trusted peer, or the proof's error text ("ERR_TRANSPORT_UNTRUSTED_DEVICE", ...),
// "ERR_TRANSFER_AUTH_TIMEOUT" past the limit, "ERR_TRANSFER_AUTH_UNAVAILABLE" without an
// identity or trusted store.
base::Task<base::Result<TransferPeer>> authenticate_transfer_connection(TransferEndpointState& state,
                                                                        net::quic::Connection& connection, TransferRole role);

}  // namespace danvelo::transfer
