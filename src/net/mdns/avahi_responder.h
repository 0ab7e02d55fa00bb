#pragma once
// The responder on Avahi's embeddable core, running on its own threaded poll. It publishes no
// host records of its own (publish_addresses off): the service's host name gets the IPv4
// addresses of the interfaces without reverse entries, so it coexists with another responder on
// the same machine. Browsing asks for IPv4 addresses and merges the results that arrive per
// interface and protocol into one resolved service per instance.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "net/mdns/mdns.h"

namespace danvelo::net::mdns {

base::Result<std::shared_ptr<Responder>> create_avahi_responder(const ResponderOptions& options);

// The wire bytes of a TXT record as the responder announces `txt`: the items in the given order.
std::vector<uint8_t> announced_txt_bytes(const std::vector<std::pair<std::string, std::string>>& txt);
// The properties of TXT wire bytes as the browser reads them, in wire order.
std::vector<TxtProperty> parse_txt_bytes(std::span<const uint8_t> bytes);

}  // namespace danvelo::net::mdns
