#include "discovery/announcement.h"

#include <algorithm>
#include <array>

#include "base/unicode.h"

namespace danvelo::discovery {

namespace {

using asio::ip::address;
using asio::ip::address_v4;
using asio::ip::address_v6;

bool v4_in(const address_v4& a, uint32_t net, int bits) {
  uint32_t value = a.to_uint();
  uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (value & mask) == (net & mask);
}

constexpr uint32_t ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d;
}

bool usable_v4(const address_v4& a) {
  return v4_in(a, ip4(10, 0, 0, 0), 8) || v4_in(a, ip4(172, 16, 0, 0), 12) || v4_in(a, ip4(192, 168, 0, 0), 16) ||
         v4_in(a, ip4(127, 0, 0, 0), 8) || v4_in(a, ip4(169, 254, 0, 0), 16) || v4_in(a, ip4(100, 64, 0, 0), 10) ||
         v4_in(a, ip4(198, 18, 0, 0), 15);
}

bool usable_v6(const address_v6& a) {
  auto b = a.to_bytes();
  if (a.is_loopback()) return true;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
  return (b[0] & 0xfe) == 0xfc;                             // fc00::/7
}

bool is_loopback(const address& a) {
  if (a.is_v4()) return v4_in(a.to_v4(), ip4(127, 0, 0, 0), 8);
  return a.to_v6().is_loopback();
}

// Equal addresses regardless of an IPv6 scope.
bool same_address(const address& a, const address& b) {
  if (a.is_v4() != b.is_v4()) return false;
  if (a.is_v4()) return a.to_v4() == b.to_v4();
  return a.to_v6().to_bytes() == b.to_v6().to_bytes();
}

std::string endpoint_text(const address& a, uint16_t port) {
  if (a.is_v4()) return a.to_v4().to_string() + ":" + std::to_string(port);
  return "[" + address_v6(a.to_v6().to_bytes()).to_string() + "]:" + std::to_string(port);
}

}  // namespace

std::optional<std::string> txt_value(const std::vector<net::mdns::TxtProperty>& txt, std::string_view key) {
  std::string wanted = base::ascii_lower(key);
  for (const auto& p : txt) {
    if (base::ascii_lower(p.key) != wanted) continue;
    if (!p.value || !base::is_valid_utf8(*p.value)) return std::string();
    return *p.value;
  }
  return std::nullopt;
}

bool parse_txt_true(const std::vector<net::mdns::TxtProperty>& txt, std::string_view key) {
  auto v = txt_value(txt, key);
  return v && (*v == "true" || *v == "1");
}

bool parse_txt_allow_flash(const std::vector<net::mdns::TxtProperty>& txt, std::string_view key) {
  auto v = txt_value(txt, key);
  return !(v && (*v == "false" || *v == "0"));
}

std::optional<std::string> txt_text_value(const std::vector<net::mdns::TxtProperty>& txt, std::string_view key) {
  auto v = txt_value(txt, key);
  if (!v) return std::nullopt;
  auto trimmed = base::trim_unicode_whitespace(*v);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<uint16_t> parse_u16_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 0xffff) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

bool is_discovery_id(std::string_view id) {
  if (id.size() != kDiscoveryIdPrefix.size() + 32 || !id.starts_with(kDiscoveryIdPrefix)) return false;
  return std::all_of(id.begin() + kDiscoveryIdPrefix.size(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string fallback_device_name(std::string_view discovery_id, bool english) {
  std::string_view suffix = discovery_id;
  if (discovery_id.size() > 4) {
    std::string_view rest = discovery_id;
    if (rest.starts_with(kDiscoveryIdPrefix)) rest.remove_prefix(kDiscoveryIdPrefix.size());
    size_t start = rest.size() > 4 ? rest.size() - 4 : 0;
    bool boundary = start == 0 || start >= rest.size() || (static_cast<unsigned char>(rest[start]) & 0xc0) != 0x80;
    suffix = boundary ? rest.substr(start) : rest;
  }
  return std::string(english ? "Danvelo Device " : "Danvelo 设备 ") + std::string(suffix);
}

std::vector<std::string> usable_endpoints(const std::vector<address>& addresses, uint16_t port) {
  std::vector<std::pair<int, std::string>> keyed;
  for (const auto& a : addresses) {
    bool keep = a.is_v4() ? usable_v4(a.to_v4()) : usable_v6(a.to_v6());
    if (keep) keyed.emplace_back(a.is_v4() ? 0 : 1, endpoint_text(a, port));
  }
  std::sort(keyed.begin(), keyed.end());
  keyed.erase(std::unique(keyed.begin(), keyed.end()), keyed.end());
  std::vector<std::string> out;
  for (auto& [family, text] : keyed) out.push_back(std::move(text));
  return out;
}

std::expected<DiscoveredDevice, IgnoreReason> check_announcement(const net::mdns::ResolvedService& service,
                                                                 const CheckContext& context) {
  const auto& txt = service.txt;
  auto id = txt_value(txt, "discovery_id");
  auto major = txt_value(txt, "protocol_major");
  if (!id || id->empty() || !major || major->empty()) return std::unexpected(IgnoreReason::missing_field);
  if (!is_discovery_id(*id)) return std::unexpected(IgnoreReason::invalid_id);
  if (*id == context.own_discovery_id) return std::unexpected(IgnoreReason::own_announcement);
  auto major_value = parse_u16_decimal(*major);
  if (!major_value) return std::unexpected(IgnoreReason::invalid_number);
  if (*major_value != 1) return std::unexpected(IgnoreReason::protocol_mismatch);
  for (const auto& a : service.addresses) {
    if (is_loopback(a)) return std::unexpected(IgnoreReason::own_announcement);
    if (context.interface_addresses && *context.interface_addresses) {
      for (const auto& own : **context.interface_addresses) {
        if (same_address(a, own)) return std::unexpected(IgnoreReason::own_announcement);
      }
    }
  }
  auto minor = txt_value(txt, "protocol_minor");
  if (!minor || minor->empty()) return std::unexpected(IgnoreReason::missing_field);
  auto minor_value = parse_u16_decimal(*minor);
  if (!minor_value) return std::unexpected(IgnoreReason::invalid_number);
  auto platform = txt_value(txt, "platform");
  std::string platform_name =
      platform && (*platform == "windows" || *platform == "macos" || *platform == "linux") ? *platform : "unknown";
  if (service.port == 0) return std::unexpected(IgnoreReason::no_usable_address);
  auto endpoints = usable_endpoints(service.addresses, service.port);
  if (endpoints.empty()) return std::unexpected(IgnoreReason::no_usable_address);

  DiscoveredDevice d;
  d.id = *id;
  // An announced name is held to the rule of a proven one; one that breaks it is not shown.
  std::optional<std::string> raw = txt_text_value(txt, "device_name");
  std::optional<std::string> name = raw ? base::shown_device_name(*raw) : std::nullopt;
  d.name = name ? std::move(*name) : fallback_device_name(*id, context.english);
  d.address = endpoints.front();
  d.addresses = std::move(endpoints);
  d.port = service.port;
  d.protocol_version = "1." + std::to_string(*minor_value);
  d.platform = std::move(platform_name);
  d.pairing_ready = parse_txt_true(txt, "pairing_ready");
  d.paired = false;
  d.last_seen_millis = context.now_millis;
  d.device_id = txt_text_value(txt, "device_id");
  d.device_code = txt_text_value(txt, "device_code");
  d.allow_flash = parse_txt_allow_flash(txt, "allow_flash");
  return d;
}

}  // namespace danvelo::discovery
