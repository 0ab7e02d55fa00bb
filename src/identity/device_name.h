#pragma once
// The device-name rule: trimmed of Unicode white space at both ends, 1 to 64 code points, none
// of them a control character (below U+0020 or U+007F to U+009F).
#include <string>
#include <string_view>

#include "identity/identity_error.h"

namespace danvelo::identity {

inline constexpr size_t kMaxDeviceNameChars = 64;

// The trimmed name, or InvalidName.
IdentityResult<std::string> normalize_device_name(std::string_view name);

}  // namespace danvelo::identity
