#include "platform/key_protection.h"

#include <sodium.h>

#include <cstring>

#include "crypto/random.h"
#include "crypto/sodium_init.h"

namespace danvelo::platform {
namespace {

constexpr uint8_t kMagic[4] = {'D', 'V', 'K', 'P'};
constexpr uint8_t kVersion = 1;
constexpr size_t kFixedHeaderLen = 4 + 1 + 2;
constexpr size_t kNonceLen = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagLen = crypto_aead_xchacha20poly1305_ietf_ABYTES;
static_assert(kNonceLen == 24 && kTagLen == 16 && crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kSealedKeyLen);

std::vector<uint8_t> associated_data(std::span<const uint8_t> header, std::string_view entropy) {
  std::vector<uint8_t> ad(header.begin(), header.end());
  ad.insert(ad.end(), entropy.begin(), entropy.end());
  return ad;
}

}  // namespace

base::Result<std::vector<uint8_t>> seal_blob(std::span<const uint8_t, kSealedKeyLen> key, std::span<const uint8_t> plain,
                                             std::string_view entropy, std::string_view description) {
  if (!crypto::ensure_sodium()) return base::fail("the cipher library could not be initialised");
  if (description.size() > kMaxSealDescriptionLen) return base::fail("description is too long");
  if (plain.size() > kMaxSealedPlainLen) return base::fail("data is too long");

  std::vector<uint8_t> blob(kFixedHeaderLen + description.size() + kNonceLen + plain.size() + kTagLen);
  std::memcpy(blob.data(), kMagic, 4);
  blob[4] = kVersion;
  blob[5] = static_cast<uint8_t>(description.size());
  blob[6] = static_cast<uint8_t>(description.size() >> 8);
  std::memcpy(blob.data() + kFixedHeaderLen, description.data(), description.size());
  const size_t header_len = kFixedHeaderLen + description.size();
  uint8_t* nonce = blob.data() + header_len;
  if (auto st = crypto::fill_random({nonce, kNonceLen}); !st) return base::fail("random nonce: " + st.error());

  auto ad = associated_data({blob.data(), header_len}, entropy);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonceLen, &written, plain.data(), plain.size(), ad.data(),
                                             ad.size(), nullptr, nonce, key.data());
  if (written != plain.size() + kTagLen) return base::fail("cipher output has an unexpected length");
  return blob;
}

base::Result<crypto::SecretBytes> open_blob(std::span<const uint8_t, kSealedKeyLen> key, std::span<const uint8_t> blob,
                                            std::string_view entropy) {
  if (!crypto::ensure_sodium()) return base::fail("the cipher library could not be initialised");
  if (blob.size() < kFixedHeaderLen || std::memcmp(blob.data(), kMagic, 4) != 0)
    return base::fail("the data is not a protected blob");
  if (blob[4] != kVersion) return base::fail("unsupported protected blob version " + std::to_string(blob[4]));
  const size_t description_len = static_cast<size_t>(blob[5]) | (static_cast<size_t>(blob[6]) << 8);
  if (description_len > kMaxSealDescriptionLen || blob.size() < kFixedHeaderLen + description_len + kNonceLen + kTagLen)
    return base::fail("the protected blob is truncated");
  const size_t header_len = kFixedHeaderLen + description_len;
  const uint8_t* nonce = blob.data() + header_len;
  const uint8_t* cipher = nonce + kNonceLen;
  const size_t cipher_len = blob.size() - header_len - kNonceLen;
  if (cipher_len - kTagLen > kMaxSealedPlainLen) return base::fail("the protected blob is too long");

  auto ad = associated_data(blob.first(header_len), entropy);
  crypto::SecretBytes plain(cipher_len - kTagLen);
  unsigned long long plain_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plain_len, nullptr, cipher, cipher_len, ad.data(),
                                                 ad.size(), nonce, key.data()) != 0)
    return base::fail(std::string(kSealedForOtherUserText));
  return plain;
}

}  // namespace danvelo::platform
