#include <gtest/gtest.h>

#include "shellnet/minisign.h"
#include "shellnet/release_manifest.h"
#include "shellnet/support.h"

namespace danvelo::shellnet {
namespace {

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(Minisign, VerifiesBothAlgorithmsAndTheTrustedComment) {
  ASSERT_GE(sodium_init(), 0);
  testing::TestKey key(0x11);
  auto pk = parse_public_key(key.public_key_text());
  ASSERT_TRUE(pk) << pk.error();
  EXPECT_EQ(key_id_hex(pk->key_id), "1111111111111111");
  for (bool prehashed : {true, false}) {
    std::string sig = key.sign("payload", "timestamp:1 version:2.11.0", prehashed);
    auto comment = verify_minisign(*pk, sig, bytes("payload"));
    ASSERT_TRUE(comment) << comment.error();
    EXPECT_EQ(*comment, "timestamp:1 version:2.11.0");
    EXPECT_FALSE(verify_minisign(*pk, sig, bytes("payloaD")));
  }
}

TEST(Minisign, RejectsOtherKeysEditedCommentsAndMalformedText) {
  ASSERT_GE(sodium_init(), 0);
  testing::TestKey key(0x11), other_id(0x22), same_id_other_key(0x11);
  auto pk = parse_public_key(key.public_key_text());
  ASSERT_TRUE(pk);
  std::string sig = key.sign("payload", "version:1");

  auto wrong_id = verify_minisign(*pk, other_id.sign("payload", "version:1"), bytes("payload"));
  ASSERT_FALSE(wrong_id);
  EXPECT_NE(wrong_id.error().find("does not match the trusted key 1111111111111111"), std::string::npos);
  EXPECT_EQ(verify_minisign(*pk, same_id_other_key.sign("payload", "version:1"), bytes("payload")).error(), "signature verification failed");

  std::string edited = sig;
  edited.replace(edited.find("version:1"), 9, "version:9");
  EXPECT_EQ(verify_minisign(*pk, edited, bytes("payload")).error(), "trusted comment signature verification failed");

  for (std::string_view bad : {"", "untrusted comment: x\n", "untrusted comment: x\n!!!\ntrusted comment: y\nAAAA\n",
                               "x\ny\nz\nw\n", "untrusted comment: a\nRWQ=\ntrusted comment: b\nRWQ=\n"})
    EXPECT_FALSE(parse_signature(bad)) << bad;
  for (std::string_view bad : {"", "RWQ=", "untrusted comment: a\nb\nc\n"}) EXPECT_FALSE(parse_public_key(bad)) << bad;
}

TEST(ReleaseManifest, ReadsAndRejects) {
  auto m = parse_release_manifest(
      R"({"version":"2.11.0","notes":"n","platforms":{"linux-x86_64":{"url":"https://h/p","size":3,"signature":"s"}}})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->platforms.at("linux-x86_64").size, 3u);
  for (std::string_view bad : {
           R"([])",
           R"({"platforms":{}})",
           R"({"version":"2.x","platforms":{}})",
           R"({"version":"2.11.0"})",
           R"({"version":"2.11.0","platforms":{"p":{"url":"http://h/p","size":3,"signature":"s"}}})",
           R"({"version":"2.11.0","platforms":{"p":{"url":"https://h/p","size":0,"signature":"s"}}})",
           R"({"version":"2.11.0","platforms":{"p":{"url":"https://h/p","size":-1,"signature":"s"}}})",
           R"({"version":"2.11.0","platforms":{"p":{"url":"https://h/p","size":3}}})",
           R"({"version":"2.11.0","platforms":{"p":"x"}})",
       })
    EXPECT_FALSE(parse_release_manifest(bad)) << bad;
}

TEST(ReleaseManifest, ComparesVersionsAndMatchesComments) {
  EXPECT_LT(compare_versions(*parse_version("2.9.9"), *parse_version("2.10.0")), 0);
  EXPECT_EQ(compare_versions(*parse_version("2.10"), *parse_version("v2.10.0")), 0);
  EXPECT_FALSE(parse_version("2..1"));
  EXPECT_FALSE(parse_version("1.2.3.4.5"));
  EXPECT_FALSE(parse_version("2.1-beta"));
  EXPECT_TRUE(trusted_comment_matches("timestamp:1 version:2.11.0 platform:linux-x86_64", "2.11.0", "linux-x86_64"));
  EXPECT_FALSE(trusted_comment_matches("version:2.11.0", "2.11.0", "linux-x86_64"));
  EXPECT_FALSE(trusted_comment_matches("version:2.11.0 platform:linux-x86_64 version:2.12.0", "2.11.0", "linux-x86_64"));
  EXPECT_FALSE(trusted_comment_matches("version:2.11.00 platform:linux-x86_64", "2.11.0", "linux-x86_64"));
}

}  // namespace
}  // namespace danvelo::shellnet
