#pragma once
// Minisign signatures (Ed25519): public keys, signature files and their verification.
//   public key:  base64("Ed" | key id (8) | Ed25519 public key (32)), after an optional
//                "untrusted comment:" line
//   signature:   "untrusted comment: ..."
//                base64("Ed" or "ED" | key id (8) | signature (64))
//                "trusted comment: <text>"
//                base64(global signature (64) over signature | trusted comment text)
// "ED" signs the BLAKE2b-512 hash of the data, "Ed" the data itself.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace danvelo::shellnet {

using KeyId = std::array<uint8_t, 8>;

struct MinisignPublicKey {
  KeyId key_id{};
  std::array<uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED"
  KeyId key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature{};
};

base::Result<MinisignPublicKey> parse_public_key(std::string_view text);
base::Result<MinisignSignature> parse_signature(std::string_view text);

// Checks the key id, the signature over `data` and the global signature over the trusted
// comment; answers the trusted comment.
base::Result<std::string> verify_minisign(const MinisignPublicKey& key, std::string_view signature_text, std::span<const uint8_t> data);

// The key id as minisign prints it: 16 upper-case hex digits, most significant byte first.
std::string key_id_hex(const KeyId& id);

}  // namespace danvelo::shellnet
