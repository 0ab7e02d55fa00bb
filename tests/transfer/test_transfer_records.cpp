#include "transfer/transfer_record.h"

#include <gtest/gtest.h>

#include <set>

namespace danvelo::transfer {
namespace {
namespace json = base::json;

TransferFileInfo sample() {
  return TransferFileInfo{"0123456789abcdef0123456789abcdef", "报告 v2.pdf", 12345, std::string(64, 'a'), 1700000000123, false,
                          "/data/transfers/cache/01234567_报告 v2.pdf", "/home/u/报告 v2.pdf", "kv-abc", "Desk"};
}

TEST(TransferRecord, CompactFormKeepsTheKeyOrderAndRoundTrips) {
  auto text = serialize_transfer_file_info(sample());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"fileId":"0123456789abcdef0123456789abcdef","fileName":"报告 v2.pdf","fileSize":12345,"fastHash":")" + std::string(64, 'a') +
                R"(","createdAtMillis":1700000000123,"isInstant":false,"cachePath":"/data/transfers/cache/01234567_报告 v2.pdf",)"
                R"("sourcePath":"/home/u/报告 v2.pdf","uploaderDeviceId":"kv-abc","uploaderDeviceName":"Desk"})");
  auto back = parse_transfer_file_info(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, sample());
}

TEST(TransferRecord, RequiredOptionalAndUnknownKeys) {
  const std::string base = R"("fileId":"x","fileName":"n","fileSize":1,"createdAtMillis":2,"isInstant":true)";
  // Without fastHash: refused.
  auto no_hash = parse_transfer_file_info("{" + base + "}");
  ASSERT_FALSE(no_hash);
  EXPECT_EQ(no_hash.error(), "missing field `fastHash`");
  // The four optional keys default to empty; other keys are ignored.
  auto minimal = parse_transfer_file_info("{" + base + R"(,"fastHash":"h","extra":[1,2]})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->cache_path, "");
  EXPECT_EQ(minimal->uploader_device_name, "");
  EXPECT_TRUE(minimal->is_instant);
  // A repeated required key fails the whole read; so do wrong types and out-of-range sizes.
  for (std::string bad : std::vector<std::string>{"{" + base + R"(,"fastHash":"h","fileId":"y"})", "{" + base + R"(,"fastHash":7})",
                          R"({"fileId":"x","fileName":"n","fileSize":-1,"fastHash":"h","createdAtMillis":2,"isInstant":true})",
                          R"({"fileId":"x","fileName":"n","fileSize":18446744073709551616,"fastHash":"h","createdAtMillis":2,"isInstant":true})",
                          "{" + base + R"(,"fastHash":"h","cachePath":null})", "[1,2]", "\"text\""}) {
    EXPECT_FALSE(parse_transfer_file_info(bad)) << bad;
  }
}

TEST(TransferManifest, FilesMustBeAnObjectOfRecords) {
  for (const char* bad : {R"({"files":[]})", R"({})", R"({"files":null})", R"({"files":{"a":{"fileId":"a"}}})", "not json", ""}) {
    EXPECT_FALSE(parse_transfer_manifest(bad)) << bad;
  }
  TransferManifest m;
  m.files.emplace(sample().file_id, sample());
  m.content_hashes.emplace(sample().file_id, std::string(64, 'b'));
  m.content_hashes.emplace("orphan", std::string(64, 'c'));  // names no record: not written
  std::string pretty = json::dump_pretty(manifest_json(m));
  EXPECT_NE(pretty.find("\n  \"files\": {\n    \"0123456789abcdef0123456789abcdef\": {\n      \"fileId\""), std::string::npos) << pretty;
  EXPECT_EQ(pretty.find("orphan"), std::string::npos);
  auto back = parse_transfer_manifest(pretty);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->files.at(sample().file_id), sample());
  EXPECT_EQ(back->content_hashes.size(), 1u);
  // Digests that are not 64 lower-case hex digits are dropped, the records kept.
  auto odd = parse_transfer_manifest(R"({"files":{},"contentHashes":{"a":"XYZ"}})");
  ASSERT_TRUE(odd);
  EXPECT_TRUE(odd->content_hashes.empty());
}

TEST(FileId, ThirtyTwoLowerHexDigitsEachTimeNew) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = new_file_id();
    ASSERT_TRUE(id);
    EXPECT_TRUE(is_lower_hex(*id, 32)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace danvelo::transfer
