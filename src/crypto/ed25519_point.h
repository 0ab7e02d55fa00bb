#pragma once
// Plain Ed25519 point decoding (RFC 8032 section 5.1.3): whether 32 bytes name a point on the
// curve. Small-order and mixed-order points decode; only a y of p or more, an x that does not
// exist, or x = 0 with the sign bit set fail.
#include <cstdint>
#include <span>

namespace danvelo::crypto {

bool ed25519_point_decodes(std::span<const uint8_t, 32> encoding);

}  // namespace danvelo::crypto
