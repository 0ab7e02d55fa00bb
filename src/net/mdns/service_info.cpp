#include <fmt/format.h>

#include "base/unicode.h"
#include "net/mdns/mdns.h"

namespace danvelo::net::mdns {

namespace {

bool ends_with_local(std::string_view name) { return name.size() > 7 && name.ends_with(".local."); }

}  // namespace

std::string ServiceInfo::full_name() const { return instance_name + "." + service_type; }

std::optional<std::pair<std::string, std::string>> split_service_type(std::string_view type) {
  if (!ends_with_local(type)) return std::nullopt;
  std::string_view head = type.substr(0, type.size() - 7);
  auto dot = head.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 >= head.size()) return std::nullopt;
  if (head[0] != '_' || head[dot + 1] != '_') return std::nullopt;
  return std::pair<std::string, std::string>(std::string(head), "local");
}

base::Status check_service_info(const ServiceInfo& info) {
  if (info.instance_name.empty() || info.instance_name.size() > 63) return base::fail("instance name must have 1 to 63 bytes");
  if (info.instance_name.find('.') != std::string::npos) return base::fail("instance name must not contain a dot");
  if (!base::is_valid_utf8(info.instance_name)) return base::fail("instance name is not UTF-8");
  if (!split_service_type(info.service_type)) return base::fail(fmt::format("invalid service type {}", info.service_type));
  if (!ends_with_local(info.host_name)) return base::fail(fmt::format("invalid host name {}", info.host_name));
  std::vector<std::string> seen;
  for (const auto& [key, value] : info.txt) {
    if (key.empty()) return base::fail("empty TXT key");
    for (char c : key) {
      if (c < 0x20 || c > 0x7e || c == '=') return base::fail("invalid TXT key: printable ASCII without \"=\" only");
    }
    std::string lower = base::ascii_lower(key);
    for (const auto& s : seen) {
      if (s == lower) return base::fail(fmt::format("TXT key {} given twice", key));
    }
    seen.push_back(std::move(lower));
    size_t item = key.size() + 1 + value.size();
    if (item > kMaxTxtItemBytes) {
      return base::fail(fmt::format("TXT item {} has {} bytes, more than {}", key, item, kMaxTxtItemBytes));
    }
  }
  return base::ok();
}

}  // namespace danvelo::net::mdns
