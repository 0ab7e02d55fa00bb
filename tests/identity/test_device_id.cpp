#include "identity/device_id.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "crypto/ed25519.h"

namespace danvelo::identity {
namespace {

crypto::Ed25519PublicKey key_from_hex(std::string_view hex) {
  crypto::Ed25519PublicKey k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return k;
}

// Pinned values (checked with b3sum over label and key): they change only if a label or the
// derivation changes, which would break every stored trust.
struct Case {
  const char* key;
  const char* device_id;
  const char* fingerprint;
  const char* code;
};
constexpr Case kCases[] = {
    {"03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8",
     "kv-0b8478404bf95b1b513ff8ed732168508c95a45a82bcabcbdd846927d1995001", "0B:84:78:40:4B:F9:5B:1B", "906144811"},
    {"00d05a1d1ea251396d557afbd4588b3c6d99dbeb972fed10a32562ea26dcdcfa",
     "kv-011c0dda11c482231ae3a34e45f30f06e1f1ec59e37a54d07d2f57c80f176336", "01:1C:0D:DA:11:C4:82:23", "634649178"},
    // A remainder below 100,000,000 keeps its leading zeros.
    {"1a366fd50be5607fde86c593ee01ad870b2167d07d8917d7f497e6ea3f05febf",
     "kv-e57e17b440ae9cc2e34ba9d56df86c9eea8bcc4d17914bdd137a1f9cbf75f3c0", "E5:7E:17:B4:40:AE:9C:C2", "000408971"},
};

TEST(DeviceId, PinnedDerivations) {
  for (const auto& c : kCases) {
    auto ids = derive_device_id(key_from_hex(c.key));
    EXPECT_EQ(ids.device_id, c.device_id);
    EXPECT_EQ(ids.fingerprint, c.fingerprint);
    EXPECT_EQ(derive_device_code(ids.fingerprint), c.code);
  }
}

TEST(DeviceId, ShapeOfIdFingerprintAndCode) {
  for (uint8_t fill : {0x00, 0x5a, 0xff}) {
    crypto::Ed25519PublicKey key;
    key.fill(fill);
    auto ids = derive_device_id(key);
    ASSERT_EQ(ids.device_id.size(), 67u);
    EXPECT_EQ(ids.device_id.substr(0, 3), "kv-");
    for (char ch : ids.device_id.substr(3)) EXPECT_TRUE(std::isxdigit(ch) && !std::isupper(ch)) << ids.device_id;
    ASSERT_EQ(ids.fingerprint.size(), 23u);
    for (size_t i = 0; i < 23; ++i) {
      if (i % 3 == 2) EXPECT_EQ(ids.fingerprint[i], ':');
      else EXPECT_TRUE(std::isxdigit(ids.fingerprint[i]) && !std::islower(ids.fingerprint[i])) << ids.fingerprint;
    }
    // The fingerprint is the first 8 bytes of the id's digest.
    std::string from_id;
    for (size_t i = 0; i < 8; ++i) {
      if (i) from_id += ':';
      from_id += static_cast<char>(std::toupper(ids.device_id[3 + 2 * i]));
      from_id += static_cast<char>(std::toupper(ids.device_id[4 + 2 * i]));
    }
    EXPECT_EQ(ids.fingerprint, from_id);
    auto code = derive_device_code(ids.fingerprint);
    ASSERT_EQ(code.size(), 9u);
    for (char ch : code) EXPECT_TRUE(std::isdigit(ch));
  }
}

TEST(DeviceId, CodeHashesTheFingerprintTextUnchanged) {
  EXPECT_EQ(derive_device_code("E5:7E:17:B4:40:AE:9C:C2"), "000408971");
  EXPECT_EQ(derive_device_code("e5:7e:17:b4:40:ae:9c:c2"), "599808127");
}

}  // namespace
}  // namespace danvelo::identity
