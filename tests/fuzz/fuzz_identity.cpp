// The identity file reader, the device-name rule and the protected-blob opener.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "identity/device_id.h"
#include "identity/device_name.h"
#include "identity/identity_store.h"
#include "platform/key_protection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace id = danvelo::identity;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = id::parse_identity_metadata(text)) {
    auto again = id::parse_identity_metadata(id::serialize_identity_metadata(*m));
    if (!again || !(*again == *m)) __builtin_trap();
  }
  if (auto name = id::normalize_device_name(text)) {
    auto twice = id::normalize_device_name(*name);
    if (!twice || *twice != *name) __builtin_trap();
  }
  (void)id::derive_device_code(text);
  static const uint8_t key[32] = {1, 2, 3};
  (void)danvelo::platform::open_blob(std::span<const uint8_t, 32>(key, 32), {data, size}, "entropy");
  return 0;
}
