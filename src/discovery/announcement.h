#pragma once
// Reading and checking one resolved announcement of a neighbour.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include "base/result.h"
#include "discovery/discovered_device.h"
#include "net/mdns/mdns.h"

namespace danvelo::discovery {

inline constexpr std::string_view kDiscoveryIdPrefix = "disc-";

// The value of `key` (looked up ignoring case, first occurrence); a key without value or with a
// value that is not UTF-8 reads as "". Nothing when the key is missing.
std::optional<std::string> txt_value(const std::vector<net::mdns::TxtProperty>& txt, std::string_view key);

// True only for "true" or "1"; a missing key is false.
bool parse_txt_true(const std::vector<net::mdns::TxtProperty>& txt, std::string_view key);
// False only for "false" or "0"; anything else, a missing key too, is true.
bool parse_txt_allow_flash(const std::vector<net::mdns::TxtProperty>& txt, std::string_view key);
// The trimmed value when it is not empty.
std::optional<std::string> txt_text_value(const std::vector<net::mdns::TxtProperty>& txt, std::string_view key);

// An unsigned 16-bit decimal number with an optional leading "+".
std::optional<uint16_t> parse_u16_decimal(std::string_view text);

// "disc-" and 32 lower-case hex digits.
bool is_discovery_id(std::string_view id);

// "Danvelo Device 1a2b" (English) or "Danvelo 设备 1a2b" with the id's last four characters.
std::string fallback_device_name(std::string_view discovery_id, bool english);

// The private, link-local and loopback addresses as endpoint texts with `port`: IPv4 first,
// then by text, without duplicates.
std::vector<std::string> usable_endpoints(const std::vector<asio::ip::address>& addresses, uint16_t port);

enum class IgnoreReason { missing_field, invalid_id, own_announcement, invalid_number, protocol_mismatch, no_usable_address };

struct CheckContext {
  std::string_view own_discovery_id;
  // The addresses of this computer's interfaces; nothing when they could not be read.
  const std::optional<std::vector<asio::ip::address>>* interface_addresses = nullptr;
  bool english = true;
  uint64_t now_millis = 0;
};

// The record for an acceptable announcement, or why it is ignored; checks run in a fixed order.
std::expected<DiscoveredDevice, IgnoreReason> check_announcement(const net::mdns::ResolvedService& service,
                                                                 const CheckContext& context);

}  // namespace danvelo::discovery
