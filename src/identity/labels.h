#pragma once
// The fixed labels of the device identity.
//
// THESE VALUES CAN NEVER CHANGE. The entropy label is bound into every protected identity key:
// a different value makes every stored key unreadable, and each device would silently get a new
// identity. The device-id and device-code labels are hashed into every device id and device
// code: a different value changes them on every computer, so trusted-device stores, edge
// layouts and codes that users know would no longer match their peers.
#include <string_view>

namespace danvelo::identity {

// Associated data of the protected key: 19 ASCII bytes, no terminator.
inline constexpr std::string_view kIdentityEntropyLabel{"danvelo-identity-v1", 19};

// Hashed before the public key: 20 ASCII bytes and the terminating zero byte.
inline constexpr std::string_view kDeviceIdLabel{"danvelo-device-id-v1", 21};

// Hashed before the fingerprint text: 22 ASCII bytes and the terminating zero byte.
inline constexpr std::string_view kDeviceCodeLabel{"danvelo-device-code-v1", 23};

static_assert(kIdentityEntropyLabel.size() == 19 && kIdentityEntropyLabel.find('\0') == std::string_view::npos);
static_assert(kDeviceIdLabel.size() == 21 && kDeviceIdLabel.back() == '\0' && kDeviceIdLabel.find('\0') == 20);
static_assert(kDeviceCodeLabel.size() == 23 && kDeviceCodeLabel.back() == '\0' && kDeviceCodeLabel.find('\0') == 22);

}  // namespace danvelo::identity
