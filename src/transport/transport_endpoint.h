#pragma once
// The one QUIC endpoint of the peer transport (both roles, all IPv4 interfaces) and its accept
// loop: attempts from outside the local network are refused, others admitted into the session
// table and handed to the incoming handshake.
#include <asio/ip/address.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "base/async.h"
#include "net/quic/quic.h"
#include "transport/transport_service.h"

namespace danvelo::transport {

// The one application protocol, offered by the client and accepted by the server.
inline constexpr std::string_view kTransportAlpn = "danvelo-transport/1";
// The certificate's only subject-alternative name and the name the dialling side connects to.
inline constexpr std::string_view kTransportServerName = "danvelo.local";
inline constexpr int kTransportSocketBufferBytes = 8 * 1024 * 1024;

// The settings both roles share.
net::quic::TransportSettings transport_settings();
// The endpoint configuration for `bind_address`:`port`.
net::quic::EndpointConfig transport_endpoint_config(std::string bind_address, uint16_t port);

struct BuiltEndpoint {
  std::shared_ptr<net::quic::Endpoint> endpoint;
  ClientConfig client;
};

// Builds and binds the endpoint; the error is one text (see endpoint_build_error_text), and
// `port_in_use` tells whether the bind failed because another socket holds the port.
base::Result<BuiltEndpoint> build_transport_endpoint(const base::Executor& executor, const EndpointFactory& factory,
                                                     const std::string& bind_address, uint16_t port,
                                                     bool* port_in_use = nullptr,
                                                     std::weak_ptr<TransportService> standing_of = {});
// How often the accept loop tries again to bind a port another program holds.
inline constexpr std::chrono::seconds kBindRetryInterval{5};
// The text of a build failure at its stage; `address` is "ip:port".
std::string endpoint_build_error_text(const net::quic::EndpointError& error, std::string_view address);
// "无法初始化 QUIC 极速端点：{e}".
std::string quic_endpoint_init_error(std::string_view e);

// The local-network rule for incoming attempts and dial targets.
bool is_transport_lan_address(const asio::ip::address& address);

// Binds the endpoint, publishes it in the service and accepts until the endpoint is closed.
base::Task<void> endpoint_accept_loop(TransportServiceHandle service);

}  // namespace danvelo::transport
