#pragma once
// The responder on Avahi's embeddable core, running on its own threaded poll. It publishes no
// host records of its own (publish_addresses off): the service's host name gets the IPv4
// addresses of the interfaces without reverse entries, so it coexists with another responder on
// the same machine. Browsing asks for IPv4 addresses and merges the results that arrive per
// interface and protocol into one resolved service per instance.
#include <memory>

#include "net/mdns/mdns.h"

namespace danvelo::net::mdns {

base::Result<std::shared_ptr<Responder>> create_avahi_responder(const ResponderOptions& options);

}  // namespace danvelo::net::mdns
