#pragma once
// Test signing in minisign's format, with keys made for the test.
#include <sodium.h>

#include <array>
#include <string>
#include <string_view>

namespace danvelo::shellnet::testing {

inline std::string b64(const void* data, size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), static_cast<const unsigned char*>(data), n, sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating zero
  return out;
}

struct TestKey {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};

  explicit TestKey(unsigned char tag) {
    crypto_sign_keypair(pk.data(), sk.data());
    id.fill(tag);
  }

  std::string public_key_text() const {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(id.data()), id.size());
    raw.append(reinterpret_cast<const char*>(pk.data()), pk.size());
    return "untrusted comment: minisign public key\n" + b64(raw.data(), raw.size()) + "\n";
  }

  // A signature file over `data`; `prehashed` signs its BLAKE2b-512 hash ("ED").
  std::string sign(std::string_view data, std::string_view trusted_comment, bool prehashed = true) const {
    std::array<unsigned char, 64> sig{};
    if (prehashed) {
      std::array<unsigned char, 64> digest{};
      crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
      crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), sk.data());
    } else {
      crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk.data());
    }
    std::string raw = prehashed ? "ED" : "Ed";
    raw.append(reinterpret_cast<const char*>(id.data()), id.size());
    raw.append(reinterpret_cast<const char*>(sig.data()), sig.size());
    std::string global_input(reinterpret_cast<const char*>(sig.data()), sig.size());
    global_input += trusted_comment;
    std::array<unsigned char, 64> global{};
    crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_input.data()), global_input.size(), sk.data());
    return "untrusted comment: signature from minisign secret key\n" + b64(raw.data(), raw.size()) + "\ntrusted comment: " +
           std::string(trusted_comment) + "\n" + b64(global.data(), global.size()) + "\n";
  }
};

}  // namespace danvelo::shellnet::testing
