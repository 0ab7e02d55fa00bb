#include "discovery/discovered_device.h"

namespace danvelo::discovery {

base::json::Value to_json(const DiscoveredDevice& d) {
  base::json::Value v = base::json::Value::object();
  v["id"] = d.id;
  v["name"] = d.name;
  v["address"] = d.address;
  v["addresses"] = d.addresses;
  v["port"] = d.port;
  v["protocolVersion"] = d.protocol_version;
  v["platform"] = d.platform;
  v["pairingReady"] = d.pairing_ready;
  v["paired"] = d.paired;
  v["lastSeenMillis"] = d.last_seen_millis;
  if (d.device_id) v["deviceId"] = *d.device_id;
  if (d.device_code) v["deviceCode"] = *d.device_code;
  v["allowFlash"] = d.allow_flash;
  return v;
}

base::json::Value to_json(const ScanReport& r) {
  base::json::Value v = base::json::Value::object();
  base::json::Value devices = base::json::Value::array();
  for (const auto& d : r.devices) devices.push_back(to_json(d));
  v["devices"] = std::move(devices);
  v["scannedAtMillis"] = r.scanned_at_millis;
  v["discoveryReady"] = r.discovery_ready;
  v["lastError"] = r.last_error ? base::json::Value(*r.last_error) : base::json::Value(nullptr);
  v["ignoredAnnouncements"] = r.ignored_announcements;
  return v;
}

}  // namespace danvelo::discovery
