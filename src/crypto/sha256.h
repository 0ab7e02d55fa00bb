#pragma once
// SHA-256 on libsodium.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace danvelo::crypto {

using Sha256Digest = std::array<uint8_t, 32>;

class Sha256Hasher {
 public:
  Sha256Hasher();
  void update(std::span<const uint8_t> data);
  void update(std::string_view data);
  // Ends the hash; the hasher must not be fed afterwards.
  Sha256Digest finalize();

 private:
  crypto_hash_sha256_state state_;
};

Sha256Digest sha256(std::span<const uint8_t> data);
Sha256Digest sha256(std::string_view data);

}  // namespace danvelo::crypto
