#include "crypto/ed25519.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/random.h"
#include "crypto/sha256.h"

namespace danvelo::crypto {
namespace {

std::vector<uint8_t> unhex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

template <size_t N>
std::array<uint8_t, N> arr(std::string_view hex) {
  auto v = unhex(hex);
  std::array<uint8_t, N> a{};
  std::copy(v.begin(), v.end(), a.begin());
  return a;
}

// RFC 8032 section 7.1, tests 1 to 3.
struct Rfc8032 {
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};
constexpr Rfc8032 kRfc[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& v : kRfc) {
    auto key = Ed25519SigningKey::from_seed(arr<32>(v.seed));
    EXPECT_EQ(key.public_key(), arr<32>(v.public_key));
    auto msg = unhex(v.message);
    auto sig = key.sign(msg);
    EXPECT_EQ(sig, arr<64>(v.signature));
    EXPECT_TRUE(ed25519_verify(key.public_key(), msg, sig));
  }
}

TEST(Ed25519, VerificationRejectsAlteredMessageSignatureOrKey) {
  auto key = Ed25519SigningKey::from_seed(arr<32>(kRfc[1].seed));
  std::vector<uint8_t> msg = {1, 2, 3, 4};
  auto sig = key.sign(msg);
  EXPECT_EQ(sig, key.sign(msg));  // deterministic
  EXPECT_TRUE(ed25519_verify(key.public_key(), msg, sig));

  auto bad_msg = msg;
  bad_msg[0] ^= 1;
  EXPECT_FALSE(ed25519_verify(key.public_key(), bad_msg, sig));
  auto bad_sig = sig;
  bad_sig[10] ^= 0x40;
  EXPECT_FALSE(ed25519_verify(key.public_key(), msg, bad_sig));
  auto other = Ed25519SigningKey::from_seed(arr<32>(kRfc[0].seed));
  EXPECT_FALSE(ed25519_verify(other.public_key(), msg, sig));
  Ed25519PublicKey zero{};
  EXPECT_FALSE(ed25519_verify(zero, msg, sig));
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256(""), arr<32>("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  Sha256Hasher h;
  h.update("a");
  h.update("bc");
  EXPECT_EQ(h.finalize(), arr<32>("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(Random, FillsBuffersOfAnySize) {
  std::vector<uint8_t> a(100000), b(100000);
  ASSERT_TRUE(fill_random(a).has_value());
  ASSERT_TRUE(fill_random(b).has_value());
  EXPECT_NE(a, b);
  EXPECT_TRUE(fill_random(std::span<uint8_t>()).has_value());
}

}  // namespace
}  // namespace danvelo::crypto
