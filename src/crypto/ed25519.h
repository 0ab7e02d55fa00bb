#pragma once
// Ed25519 (RFC 8032) on libsodium: key pairs from a 32-byte seed, pure signing of the unchanged
// message, standard verification.
#include <array>
#include <cstdint>
#include <span>

#include "crypto/secret_bytes.h"

namespace danvelo::crypto {

using Ed25519PublicKey = std::array<uint8_t, 32>;
using Ed25519Signature = std::array<uint8_t, 64>;
inline constexpr size_t kEd25519SeedLen = 32;

class Ed25519SigningKey {
 public:
  // The key pair of `seed`; the seed is copied into memory that is wiped when the key goes.
  static Ed25519SigningKey from_seed(std::span<const uint8_t, kEd25519SeedLen> seed);

  const Ed25519PublicKey& public_key() const { return public_key_; }
  // Deterministic: the same message always gives the same signature.
  Ed25519Signature sign(std::span<const uint8_t> message) const;

 private:
  Ed25519SigningKey() = default;
  SecretBytes secret_;  // libsodium's form: seed followed by the public key
  Ed25519PublicKey public_key_{};
};

bool ed25519_verify(std::span<const uint8_t, 32> public_key, std::span<const uint8_t> message,
                    std::span<const uint8_t, 64> signature);

}  // namespace danvelo::crypto
