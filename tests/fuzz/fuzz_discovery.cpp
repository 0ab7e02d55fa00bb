// A peer's announcement as the browser hands it over: addresses, port and TXT data in DNS form
// (length-prefixed items), checked as discovery does; the same bytes as an mDNS reply header and
// as a name for the instance query.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "discovery/announcement.h"
#include "net/mdns/mdns.h"
#include "net/mdns/unicast_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace danvelo;
  std::span<const uint8_t> in(data, size);
  (void)net::mdns::is_answer_to(in, 0x1234);
  (void)net::mdns::build_srv_query(std::string_view(reinterpret_cast<const char*>(data), size), 7);

  size_t pos = 0;
  auto take = [&](size_t n) -> std::optional<std::span<const uint8_t>> {
    if (size - pos < n) return std::nullopt;
    auto s = in.subspan(pos, n);
    pos += n;
    return s;
  };
  net::mdns::ResolvedService service;
  service.full_name = "Peer._danvelo._udp.local.";
  auto count = take(1);
  if (!count) return 0;
  for (int i = 0; i < (*count)[0] % 4; ++i) {
    auto family = take(1);
    if (!family) return 0;
    if ((*family)[0] & 1) {
      auto b = take(16);
      if (!b) return 0;
      asio::ip::address_v6::bytes_type bytes;
      std::copy(b->begin(), b->end(), bytes.begin());
      service.addresses.push_back(asio::ip::address_v6(bytes));
    } else {
      auto b = take(4);
      if (!b) return 0;
      asio::ip::address_v4::bytes_type bytes;
      std::copy(b->begin(), b->end(), bytes.begin());
      service.addresses.push_back(asio::ip::address_v4(bytes));
    }
  }
  auto port = take(2);
  if (!port) return 0;
  service.port = static_cast<uint16_t>((*port)[0] << 8 | (*port)[1]);
  while (auto len = take(1)) {
    auto item = take((*len)[0]);
    if (!item) break;
    std::string text(item->begin(), item->end());
    auto eq = text.find('=');
    if (eq == std::string::npos) {
      service.txt.push_back({text, std::nullopt});
    } else {
      service.txt.push_back({text.substr(0, eq), text.substr(eq + 1)});
    }
  }
  std::optional<std::vector<asio::ip::address>> own = std::vector<asio::ip::address>{asio::ip::make_address("10.0.0.1")};
  discovery::CheckContext context;
  context.own_discovery_id = "disc-00000000000000000000000000000000";
  context.interface_addresses = &own;
  if (auto device = discovery::check_announcement(service, context)) (void)discovery::to_json(*device);
  return 0;
}
