#include "identity/device_name.h"

#include "base/unicode.h"

namespace danvelo::identity {

IdentityResult<std::string> normalize_device_name(std::string_view name) {
  if (!base::is_valid_utf8(name)) return std::unexpected(IdentityError::invalid_name());
  std::string_view trimmed = base::trim_unicode_whitespace(name);
  size_t count = 0;
  for (size_t pos = 0; pos < trimmed.size();) {
    char32_t cp = base::decode_utf8_at(trimmed, pos);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return std::unexpected(IdentityError::invalid_name());
    ++count;
  }
  if (count < 1 || count > kMaxDeviceNameChars) return std::unexpected(IdentityError::invalid_name());
  return std::string(trimmed);
}

}  // namespace danvelo::identity
