#pragma once
// Identifiers derived from a device's Ed25519 public key, the same on every computer:
// the device id ("kv-" and 64 lower-case hex digits), the fingerprint (8 bytes as
// "XX:XX:XX:XX:XX:XX:XX:XX") and the nine-digit device code.
#include <span>
#include <string>
#include <string_view>

#include "crypto/ed25519.h"

namespace danvelo::identity {

struct DeviceIdentifiers {
  std::string device_id;    // 67 characters
  std::string fingerprint;  // 23 characters, from the same digest as the id
};

DeviceIdentifiers derive_device_id(std::span<const uint8_t, 32> public_key);

// The device code of a fingerprint exactly as `derive_device_id` produced it (the text is hashed
// unchanged, so a lower-case fingerprint gives another code). Nine digits, leading zeros kept.
std::string derive_device_code(std::string_view fingerprint);

// A device as peers see it.
struct PublicIdentity {
  std::string display_name;
  crypto::Ed25519PublicKey public_key{};
};

}  // namespace danvelo::identity
