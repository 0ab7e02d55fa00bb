#include "platform/sim/sim_key_protection.h"

#include "crypto/blake3.h"

namespace danvelo::platform::sim {

SimKeyProtection::SimKeyProtection(std::string user) : key_(kSealedKeyLen) {
  crypto::Blake3Hasher h;
  h.update(std::string_view("simulated key protection user\0", 30));
  h.update(user);
  auto digest = h.finalize();
  std::copy(digest.begin(), digest.end(), key_.data());
  crypto::wipe_bytes(digest.data(), digest.size());
}

base::Result<std::vector<uint8_t>> SimKeyProtection::protect(std::span<const uint8_t> plain, std::string_view entropy,
                                                             std::string_view description) {
  std::lock_guard lock(mutex_);
  ++protect_calls_;
  last_description_ = std::string(description);
  if (protect_error_) return base::fail("sealing failed: " + *protect_error_);
  auto blob = seal_blob(std::span<const uint8_t, kSealedKeyLen>(key_.data(), kSealedKeyLen), plain, entropy, description);
  if (!blob) return base::fail("sealing failed: " + blob.error());
  return blob;
}

base::Result<crypto::SecretBytes> SimKeyProtection::unprotect(std::span<const uint8_t> blob, std::string_view entropy) {
  std::lock_guard lock(mutex_);
  ++unprotect_calls_;
  if (unprotect_error_) return base::fail("unsealing failed: " + *unprotect_error_);
  auto plain = open_blob(std::span<const uint8_t, kSealedKeyLen>(key_.data(), kSealedKeyLen), blob, entropy);
  if (!plain) return base::fail("unsealing failed: " + plain.error());
  return plain;
}

void SimKeyProtection::fail_protect(std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  protect_error_ = std::move(reason);
}

void SimKeyProtection::fail_unprotect(std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  unprotect_error_ = std::move(reason);
}

int SimKeyProtection::protect_calls() const {
  std::lock_guard lock(mutex_);
  return protect_calls_;
}

int SimKeyProtection::unprotect_calls() const {
  std::lock_guard lock(mutex_);
  return unprotect_calls_;
}

std::string SimKeyProtection::last_description() const {
  std::lock_guard lock(mutex_);
  return last_description_;
}

}  // namespace danvelo::platform::sim
