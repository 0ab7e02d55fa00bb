#include "identity/device_id.h"

#include <fmt/format.h>

#include "crypto/blake3.h"
#include "identity/labels.h"

namespace danvelo::identity {

DeviceIdentifiers derive_device_id(std::span<const uint8_t, 32> public_key) {
  crypto::Blake3Hasher h;
  h.update(kDeviceIdLabel);
  h.update(std::span<const uint8_t>(public_key));
  const crypto::Blake3Digest digest = h.finalize();

  DeviceIdentifiers out;
  out.device_id.reserve(67);
  out.device_id = "kv-";
  for (uint8_t b : digest) out.device_id += fmt::format("{:02x}", b);
  for (size_t i = 0; i < 8; ++i) {
    if (i) out.fingerprint += ':';
    out.fingerprint += fmt::format("{:02X}", digest[i]);
  }
  return out;
}

std::string derive_device_code(std::string_view fingerprint) {
  crypto::Blake3Hasher h;
  h.update(kDeviceCodeLabel);
  h.update(fingerprint);
  const crypto::Blake3Digest digest = h.finalize();
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) value = (value << 8) | digest[i];
  return fmt::format("{:09}", value % 1'000'000'000ULL);
}

}  // namespace danvelo::identity
