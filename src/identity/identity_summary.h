#pragma once
// The device identity as the user interface and other components see it.
#include <string>

#include "base/json.h"
#include "crypto/ed25519.h"

namespace danvelo::identity {

struct IdentityMetadata;

struct DeviceIdentitySummary {
  std::string device_id;
  std::string display_name;
  std::string fingerprint;
  std::string device_code;
  std::string key_algorithm;  // always "Ed25519"
  std::string protection;     // the mechanism that protects the key at rest
  base::json::uint128 created_at_millis = 0;

  bool operator==(const DeviceIdentitySummary&) const = default;
};

inline constexpr const char* kKeyAlgorithm = "Ed25519";

// Derives the id, fingerprint and code from the key and copies name and creation time.
DeviceIdentitySummary build_identity_summary(const crypto::Ed25519PublicKey& public_key, const IdentityMetadata& metadata,
                                             const std::string& protection);

// {"deviceId", "displayName", "fingerprint", "deviceCode", "keyAlgorithm", "protection",
// "createdAtMillis"} in this order; createdAtMillis as a plain number.
base::json::Value identity_summary_json(const DeviceIdentitySummary& summary);
// The compact JSON text of the summary.
std::string serialize_identity_summary(const DeviceIdentitySummary& summary);

}  // namespace danvelo::identity
