#include "crypto/ed25519.h"

#include <sodium.h>

#include <cstdlib>

#include "crypto/sodium_init.h"

namespace danvelo::crypto {

static_assert(crypto_sign_SEEDBYTES == kEd25519SeedLen);
static_assert(crypto_sign_PUBLICKEYBYTES == 32 && crypto_sign_BYTES == 64);

Ed25519SigningKey Ed25519SigningKey::from_seed(std::span<const uint8_t, kEd25519SeedLen> seed) {
  if (!ensure_sodium()) std::abort();
  Ed25519SigningKey key;
  key.secret_ = SecretBytes(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(key.public_key_.data(), key.secret_.data(), seed.data());
  return key;
}

Ed25519Signature Ed25519SigningKey::sign(std::span<const uint8_t> message) const {
  Ed25519Signature sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

bool ed25519_verify(std::span<const uint8_t, 32> public_key, std::span<const uint8_t> message,
                    std::span<const uint8_t, 64> signature) {
  if (!ensure_sodium()) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

}  // namespace danvelo::crypto
