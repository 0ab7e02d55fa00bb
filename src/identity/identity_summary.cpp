#include "identity/identity_summary.h"

#include "identity/device_id.h"
#include "identity/identity_store.h"

namespace danvelo::identity {

DeviceIdentitySummary build_identity_summary(const crypto::Ed25519PublicKey& public_key, const IdentityMetadata& metadata,
                                             const std::string& protection) {
  auto ids = derive_device_id(public_key);
  DeviceIdentitySummary s;
  s.device_code = derive_device_code(ids.fingerprint);
  s.device_id = std::move(ids.device_id);
  s.fingerprint = std::move(ids.fingerprint);
  s.display_name = metadata.display_name;
  s.key_algorithm = kKeyAlgorithm;
  s.protection = protection;
  s.created_at_millis = metadata.created_at_millis;
  return s;
}

base::json::Value identity_summary_json(const DeviceIdentitySummary& summary) {
  base::json::Value v = base::json::Value::object();
  v["deviceId"] = summary.device_id;
  v["displayName"] = summary.display_name;
  v["fingerprint"] = summary.fingerprint;
  v["deviceCode"] = summary.device_code;
  v["keyAlgorithm"] = summary.key_algorithm;
  v["protection"] = summary.protection;
  v["createdAtMillis"] = base::json::from_u128(summary.created_at_millis);
  return v;
}

std::string serialize_identity_summary(const DeviceIdentitySummary& summary) {
  return base::json::dump_compact(identity_summary_json(summary));
}

}  // namespace danvelo::identity
