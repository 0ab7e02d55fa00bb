#pragma once
// The addresses of this computer's network interfaces.
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include "base/result.h"

namespace danvelo::net::mdns {

struct InterfaceAddress {
  std::string interface_name;
  unsigned interface_index = 0;
  asio::ip::address address;
  bool up = false;
  bool loopback = false;
  bool multicast = false;
};

base::Result<std::vector<InterfaceAddress>> list_interface_addresses();

}  // namespace danvelo::net::mdns
