#include "net/quic/quic.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace danvelo::net::quic {

std::string datagram_error_text(DatagramError e) {
  switch (e) {
    case DatagramError::Unsupported:
      return "datagrams not supported by peer";
    case DatagramError::TooLarge:
      return "datagram too large";
    case DatagramError::ConnectionLost:
      return "connection lost";
  }
  return "datagram error";
}

Task<Status> SendStream::write_owned(Bytes data) { co_return co_await write_all(data); }

Task<Bytes> SendStream::spare_buffer() { co_return Bytes{}; }

Task<Result<size_t>> RecvStream::read_into(std::span<uint8_t> out) {
  auto part = co_await read_some(out.size());
  if (!part) co_return base::fail(part.error());
  if (!part->empty()) std::memcpy(out.data(), part->data(), part->size());
  co_return part->size();
}

Result<std::pair<std::string, uint16_t>> parse_socket_address(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return base::fail("invalid socket address");
  std::string host(text.substr(0, colon));
  std::string_view port_text = text.substr(colon + 1);
  in_addr a4;
  if (inet_pton(AF_INET, host.c_str(), &a4) != 1) return base::fail("invalid socket address");
  unsigned port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || p != port_text.data() + port_text.size() || port_text.empty() || port > 65535)
    return base::fail("invalid socket address");
  return std::pair{host, static_cast<uint16_t>(port)};
}

}  // namespace danvelo::net::quic
