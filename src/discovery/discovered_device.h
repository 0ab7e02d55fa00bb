#pragma once
// One announced neighbour and the scan report the front end sees.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace danvelo::discovery {

struct DiscoveredDevice {
  std::string id;  // the peer's discovery id
  std::string name;
  std::string address;                 // the first of `addresses`
  std::vector<std::string> addresses;  // "a.b.c.d:port" or "[v6]:port", ascending, unique
  uint16_t port = 0;
  std::string protocol_version;  // "1.{minor}"
  std::string platform;          // "windows", "macos", "linux" or "unknown"
  bool pairing_ready = false;
  bool paired = false;
  uint64_t last_seen_millis = 0;
  std::optional<std::string> device_id;    // left out of the JSON when absent
  std::optional<std::string> device_code;  // left out of the JSON when absent
  bool allow_flash = true;

  bool operator==(const DiscoveredDevice&) const = default;
};

struct ScanReport {
  std::vector<DiscoveredDevice> devices;  // sorted by id
  uint64_t scanned_at_millis = 0;
  bool discovery_ready = false;
  std::optional<std::string> last_error;  // null in the JSON when absent
  uint64_t ignored_announcements = 0;
};

base::json::Value to_json(const DiscoveredDevice& device);
base::json::Value to_json(const ScanReport& report);

}  // namespace danvelo::discovery
