#pragma once
// Test seam of the TCP listener: connections accepted while an address is set report that
// address as their peer (the port stays the real one), so a test on 127.0.0.1 can present a
// connection from any network.
#include <optional>

#include <asio/ip/address.hpp>

namespace danvelo::platform::sim {

// Process-wide; nothing restores the real address until it is called with nothing.
void present_accepted_peer_as(std::optional<asio::ip::address> address);

}  // namespace danvelo::platform::sim
