#include "crypto/sha256.h"

#include "crypto/sodium_init.h"

namespace danvelo::crypto {

Sha256Hasher::Sha256Hasher() {
  ensure_sodium();
  crypto_hash_sha256_init(&state_);
}

void Sha256Hasher::update(std::span<const uint8_t> data) { crypto_hash_sha256_update(&state_, data.data(), data.size()); }

void Sha256Hasher::update(std::string_view data) {
  crypto_hash_sha256_update(&state_, reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

Sha256Digest Sha256Hasher::finalize() {
  Sha256Digest out{};
  crypto_hash_sha256_final(&state_, out.data());
  return out;
}

Sha256Digest sha256(std::span<const uint8_t> data) {
  Sha256Hasher h;
  h.update(data);
  return h.finalize();
}

Sha256Digest sha256(std::string_view data) {
  Sha256Hasher h;
  h.update(data);
  return h.finalize();
}

}  // namespace danvelo::crypto
