#pragma once
// Asks a responder directly whether it still holds a service instance: a one-shot DNS query
// for the instance's SRV record sent from an ephemeral port to each address at port 5353.
// Such queries are answered by unicast at once and bypass the querier's own cache, so a host
// that vanished without saying goodbye is told apart from one that is still there.
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include "base/result.h"

namespace danvelo::net::mdns {

// The query packet for `full_name` (labels split at unescaped dots) with query id `id`.
base::Result<std::vector<uint8_t>> build_srv_query(std::string_view full_name, uint16_t id);

// True when `packet` is a response to query `id` that carries at least one answer.
bool is_answer_to(std::span<const uint8_t> packet, uint16_t id);

// Succeeds when any address answers within `timeout` (the query is sent twice). The query also
// goes to the mDNS group through each of `multicast_interfaces` (local IPv4 addresses): several
// responders on one host share port 5353, and a unicast query reaches only one of them, while
// the owner of the instance answers a multicast query from another port directly to its sender.
base::Status probe_instance(std::string_view full_name, const std::vector<asio::ip::address>& addresses,
                            std::chrono::milliseconds timeout, uint16_t port = 5353,
                            const std::vector<asio::ip::address_v4>& multicast_interfaces = {});

}  // namespace danvelo::net::mdns
