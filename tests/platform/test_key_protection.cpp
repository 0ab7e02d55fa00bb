#include "platform/key_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/linux/key_protection_linux.h"
#include "platform/sim/sim_key_protection.h"
#include "support/temp_dir.h"

namespace danvelo::platform {
namespace {

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string text(const crypto::SecretBytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

constexpr std::string_view kEntropy = "entropy-label-12345";
const std::string kUnsealFailure = "unsealing failed: " + std::string(kSealedForOtherUserText);

// The contract both backends keep: `mine` and `again` act for the same user, `other` for
// another user or machine.
void check_contract(KeyProtection& mine, KeyProtection& again, KeyProtection& other) {
  const std::string secret = "KVID\x01\0\0\0 thirty-two bytes of secret seed";
  auto blob = mine.protect(bytes(secret), kEntropy, "Test description");
  ASSERT_TRUE(blob.has_value()) << blob.error();
  // The plain text does not appear in the blob.
  EXPECT_EQ(std::string(blob->begin(), blob->end()).find("secret seed"), std::string::npos);

  auto plain = again.unprotect(*blob, kEntropy);
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(text(*plain), secret);

  // Sealing twice gives different blobs (fresh nonce), both opening to the same text.
  auto blob2 = mine.protect(bytes(secret), kEntropy, "Test description");
  ASSERT_TRUE(blob2.has_value());
  EXPECT_NE(*blob, *blob2);

  auto foreign = other.unprotect(*blob, kEntropy);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error(), kUnsealFailure);

  auto wrong_entropy = mine.unprotect(*blob, "entropy-label-12346");
  ASSERT_FALSE(wrong_entropy.has_value());
  EXPECT_EQ(wrong_entropy.error(), kUnsealFailure);

  // Any changed byte, including the clear description, makes the blob fail.
  for (size_t i = 0; i < blob->size(); ++i) {
    auto altered = *blob;
    altered[i] ^= 0x01;
    auto r = mine.unprotect(altered, kEntropy);
    EXPECT_FALSE(r.has_value()) << "byte " << i;
  }
  // Cut blobs fail cleanly at every length.
  for (size_t len = 0; len < blob->size(); ++len) {
    auto r = mine.unprotect(std::span<const uint8_t>(*blob).first(len), kEntropy);
    EXPECT_FALSE(r.has_value()) << "length " << len;
  }
  // A description length pointing past the end.
  auto long_desc = *blob;
  long_desc[5] = 0xff;
  long_desc[6] = 0x03;
  EXPECT_EQ(mine.unprotect(long_desc, kEntropy).error(), "unsealing failed: the protected blob is truncated");
  EXPECT_EQ(mine.unprotect(bytes("not a blob at all"), kEntropy).error(),
            "unsealing failed: the data is not a protected blob");

  // Empty secrets round-trip too.
  auto empty = mine.protect({}, kEntropy, "");
  ASSERT_TRUE(empty.has_value());
  auto empty_plain = again.unprotect(*empty, kEntropy);
  ASSERT_TRUE(empty_plain.has_value());
  EXPECT_TRUE(empty_plain->empty());
}

TEST(LinuxKeyProtection, KeepsTheContract) {
  testing::TempDir dir;
  LinuxKeyProtection mine(dir / "a" / "master.key");
  LinuxKeyProtection again(dir / "a" / "master.key");
  LinuxKeyProtection other(dir / "b" / "master.key");
  ASSERT_TRUE(other.protect(bytes("x"), kEntropy, "").has_value());  // gives "other" its own key
  check_contract(mine, again, other);
  EXPECT_EQ(mine.mechanism(), "XChaCha20-Poly1305 key file · current user");
}

TEST(LinuxKeyProtection, MasterKeyFileIsPrivateAndMadeOnlyWhenSealing) {
  testing::TempDir dir;
  auto path = dir / "protection" / "master.key";
  LinuxKeyProtection p(path);
  auto r = p.unprotect(bytes("DVKP"), kEntropy);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "unsealing failed: master key file " + path.string() + " does not exist");
  EXPECT_FALSE(std::filesystem::exists(path));

  ASSERT_TRUE(p.protect(bytes("seed"), kEntropy, "").has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No temporary file is left beside it.
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(path.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(LinuxKeyProtection, DamagedMasterKeyFileIsAnError) {
  testing::TempDir dir;
  auto path = dir / "master.key";
  {
    std::ofstream f(path, std::ios::binary);
    f << "short";
  }
  LinuxKeyProtection p(path);
  auto r = p.protect(bytes("seed"), kEntropy, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "sealing failed: master key file " + path.string() + " is not a 32-byte key");
}

TEST(LinuxKeyProtection, ForCurrentUserUsesTheDataFolder) {
  class Fixed final : public Folders {
   public:
    base::Result<std::filesystem::path> roaming_app_data() const override { return std::filesystem::path("/data"); }
    base::Status open_in_file_manager(const std::filesystem::path&) override { return {}; }
  };
  Fixed folders;
  auto p = LinuxKeyProtection::for_current_user(folders);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ((*p)->master_key_path(), std::filesystem::path("/data/com.quellworks.danvelo/protection/master.key"));
}

TEST(SimKeyProtection, KeepsTheContract) {
  sim::SimKeyProtection mine("alice"), again("alice"), other("bob");
  check_contract(mine, again, other);
  EXPECT_EQ(mine.last_description(), "");
  EXPECT_GT(mine.protect_calls(), 0);
}

TEST(SimKeyProtection, InjectedFailures) {
  sim::SimKeyProtection p;
  auto blob = p.protect(bytes("seed"), kEntropy, "Danvelo device identity");
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(p.last_description(), "Danvelo device identity");

  p.fail_protect("no keyring");
  EXPECT_EQ(p.protect(bytes("seed"), kEntropy, "").error(), "sealing failed: no keyring");
  p.fail_unprotect("locked");
  EXPECT_EQ(p.unprotect(*blob, kEntropy).error(), "unsealing failed: locked");
  p.fail_protect(std::nullopt);
  p.fail_unprotect(std::nullopt);
  EXPECT_TRUE(p.unprotect(*blob, kEntropy).has_value());
  EXPECT_EQ(p.unprotect_calls(), 2);
}

}  // namespace
}  // namespace danvelo::platform
