#pragma once
// Per-user protection of small secrets at rest (the device identity key), without any user
// interface. A protected blob opens only for the same user on the same machine and with the same
// entropy label; a blob from elsewhere, or altered, fails cleanly.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "crypto/secret_bytes.h"

namespace danvelo::platform {

class KeyProtection {
 public:
  virtual ~KeyProtection() = default;

  // Seals `plain` for the current user. `entropy` is needed again to open the blob;
  // `description` is kept in the blob in the clear (authenticated, never secret).
  // Errors are texts such as "sealing failed: {reason}".
  virtual base::Result<std::vector<uint8_t>> protect(std::span<const uint8_t> plain, std::string_view entropy,
                                                     std::string_view description) = 0;

  // Opens a blob sealed by `protect` with the same entropy. Errors are texts such as
  // "unsealing failed: {reason}".
  virtual base::Result<crypto::SecretBytes> unprotect(std::span<const uint8_t> blob, std::string_view entropy) = 0;

  // The mechanism as shown to the user, naming what actually protects the secret.
  virtual std::string mechanism() const = 0;

  // Whether the protection itself can be used: fails, naming the cause, when its own material is
  // present but damaged or unreadable. A blob that does not open is no failure here.
  virtual base::Status check_usable() { return {}; }
};

// The sealed blob both backends write: "DVKP", version 1, the description (16-bit little-endian
// length and UTF-8 bytes), a 24-byte nonce and the XChaCha20-Poly1305 ciphertext with its tag.
// The header and the entropy are the associated data.
inline constexpr size_t kSealedKeyLen = 32;
inline constexpr size_t kMaxSealDescriptionLen = 1024;
inline constexpr size_t kMaxSealedPlainLen = 64 * 1024;

// Seals with a 32-byte key; errors name the reason without the "sealing failed" prefix.
base::Result<std::vector<uint8_t>> seal_blob(std::span<const uint8_t, kSealedKeyLen> key, std::span<const uint8_t> plain,
                                             std::string_view entropy, std::string_view description);
// Opens a sealed blob; a wrong key, wrong entropy or any change gives one error text.
base::Result<crypto::SecretBytes> open_blob(std::span<const uint8_t, kSealedKeyLen> key, std::span<const uint8_t> blob,
                                            std::string_view entropy);

// The text of the authentication failure.
inline constexpr std::string_view kSealedForOtherUserText =
    "the data was protected by another user or machine, with other entropy, or has been altered";

}  // namespace danvelo::platform
