#include "pairing/trusted_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "diagnostics/log.h"
#include "identity/device_id.h"
#include "platform/files.h"
#include "platform/sim/sim_platform.h"
#include "support/temp_dir.h"

namespace danvelo::pairing {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

PublicKeyBytes key_of(uint8_t fill) {
  PublicKeyBytes k{};
  k.fill(fill);
  k[0] = 0x10;
  return k;
}

StoredTrustedDevice entry_for(uint8_t fill, std::string name, uint128 at) {
  const auto ids = identity::derive_device_id(key_of(fill));
  return {at, ids.device_id, std::move(name), ids.fingerprint, public_key_hex(key_of(fill))};
}

std::string entry_json(const StoredTrustedDevice& e) {
  base::json::Value v = base::json::Value::object();
  v["device_id"] = e.device_id;
  v["display_name"] = e.display_name;
  v["fingerprint"] = e.fingerprint;
  v["public_key"] = e.public_key;
  v["paired_at_millis"] = base::json::from_u128(e.paired_at_millis);
  return base::json::dump_compact(v);
}

class TrustedStore : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = platform::sim::install_sim_platform();
    sim_.env->set("CHRONIK_DIR", (dir_.path() / "logs").string());
    diagnostics::reset_logging_for_test();
  }
  void TearDown() override {
    diagnostics::reset_logging_for_test();
    platform::reset();
  }
  fs::path file() const { return dir_.path() / kTrustedStoreFile; }
  fs::path backup() const { return dir_.path() / "trusted_devices.json.corrupted"; }
  std::string content() const { return platform::read_file(file()).value_or("<none>"); }
  std::string log() const { return platform::read_file(dir_.path() / "logs" / "app" / "app.log").value_or(""); }
  void store(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }
  std::shared_ptr<TrustedDeviceStore> load() {
    auto s = load_trusted_store(dir_.path());
    EXPECT_TRUE(s) << (s ? "" : format_pairing_error(s.error()));
    return s ? *s : nullptr;
  }

  testing::TempDir dir_;
  platform::sim::SimPlatform sim_;
};

TEST_F(TrustedStore, MissingFileIsEmptyUntilFirstSave) {
  auto s = load();
  EXPECT_TRUE(list_trusted_devices(*s).empty());
  EXPECT_FALSE(fs::exists(file()));

  const uint128 big = (static_cast<uint128>(1) << 64) + 5;  // beyond 64 bits, kept exactly
  auto saved = save_trusted_device(*s, key_of(1), "Büro-PC \"2\"", big);
  ASSERT_TRUE(saved);
  const auto ids = identity::derive_device_id(key_of(1));
  EXPECT_EQ(*saved, (TrustedDevice{big, ids.device_id, "Büro-PC \"2\"", ids.fingerprint}));
  EXPECT_EQ(content(),
            "{\n  \"schema_version\": 1,\n  \"devices\": [\n    {\n      \"device_id\": \"" + ids.device_id +
                "\",\n      \"display_name\": \"Büro-PC \\\"2\\\"\",\n      \"fingerprint\": \"" + ids.fingerprint +
                "\",\n      \"public_key\": \"" + public_key_hex(key_of(1)) +
                "\",\n      \"paired_at_millis\": 18446744073709551621\n    }\n  ]\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr(".tmp")));

  auto again = load();
  auto listed = list_trusted_devices(*again);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].paired_at_millis, big);
  EXPECT_EQ(trusted_store_file_text({}), "{\n  \"schema_version\": 1,\n  \"devices\": []\n}");
}

TEST_F(TrustedStore, UnparsableFilesAreMovedAside) {
  const std::string cases[] = {
      "not json",
      "",
      "{\"schema_version\":1,\"devices\":[{\"public_key\":\"a\"]}",
      "{\"schema_version\":1,\"schema_version\":1,\"devices\":[]}",
      "{\"schema_version\":1}",
      "{\"schema_version\":-1,\"devices\":[]}",
      "{\"schema_version\":4294967296,\"devices\":[]}",
      "{\"devices\":[]}",
      "{\"schema_version\":1,\"devices\":[]} x",
      "{\"schema_version\":1,\"devices\":{}}",
  };
  std::ofstream(backup()) << "older backup";
  for (const auto& text : cases) {
    store(text);
    auto s = load();
    EXPECT_TRUE(list_trusted_devices(*s).empty()) << text;
    EXPECT_FALSE(fs::exists(file())) << text;
    EXPECT_EQ(platform::read_file(backup()).value_or(""), text);
  }
  EXPECT_THAT(log(), HasSubstr("[pairing.store] (thread=main) 可信设备库 JSON 解析异常，自动备份并重建: "));
  EXPECT_THAT(log(), HasSubstr("missing field `devices`"));
}

// One damaged entry between two intact ones: the intact ones always stay; an entry with a good
// key is kept with what it lacks filled in, any other is dropped alone, logged by its position
// and id, and the file as it was is kept beside the store.
TEST_F(TrustedStore, DamagedEntryCostsOnlyItself) {
  const auto a = entry_for(1, "A", 1);
  const auto c = entry_for(3, "C", 3);
  const auto b = entry_for(2, "B", 2);
  auto without = [&](std::string field) {
    base::json::Value v = *base::json::parse_strict(entry_json(b));
    base::json::Value out = base::json::Value::object();
    for (const char* k : {"device_id", "display_name", "fingerprint", "public_key", "paired_at_millis"})
      if (k != field) out[k] = v[k];
    return out;
  };
  auto with = [&](std::string field, base::json::Value value) {
    auto v = without("");
    v[field] = std::move(value);
    return base::json::dump_compact(v);
  };
  auto named = [&](std::string name, uint128 at) {
    auto e = b;
    e.display_name = std::move(name);
    e.paired_at_millis = at;
    return e;
  };
  const std::string label = "(#2 " + b.device_id + ")";
  struct Case {
    std::string entry;
    std::optional<StoredTrustedDevice> kept;
    std::string log;
  } cases[] = {
      {base::json::dump_compact(without("fingerprint")), b, ""},
      {base::json::dump_compact(without("device_id")), b, ""},
      {with("fingerprint", 7), b, ""},
      {base::json::dump_compact(without("display_name")), named("Trusted Device", 2), ""},
      {with("display_name", base::json::Value::array()), named("Trusted Device", 2), ""},
      {base::json::dump_compact(without("paired_at_millis")), named("B", 0), ""},
      {with("paired_at_millis", -1), named("B", 0), ""},
      {base::json::dump_compact(without("public_key")), std::nullopt, "可信设备条目无法读取，予以丢弃 " + label + ": missing field `public_key`"},
      {with("public_key", 5), std::nullopt, "可信设备条目无法读取，予以丢弃 " + label},
      {with("public_key", std::string(64, 'x')), std::nullopt, "可信设备公钥无效，予以自动隔离丢弃: ERR_TRUSTED_STORE: ERR_TRUSTED_STORE_PUBKEY_ENCODING " + label},
      {"\"B\"", std::nullopt, "可信设备条目无法读取，予以丢弃 (#2): "},
      {"null", std::nullopt, "可信设备条目无法读取，予以丢弃 (#2): "},
  };
  for (const auto& k : cases) {
    fs::remove(backup());
    diagnostics::reset_logging_for_test();
    fs::remove_all(dir_.path() / "logs");
    const std::string text = "{\"schema_version\":1,\"devices\":[" + entry_json(a) + "," + k.entry + "," + entry_json(c) + "]}";
    store(text);
    auto s = load();
    std::vector<StoredTrustedDevice> expected = {a};
    if (k.kept) expected.push_back(*k.kept);
    expected.push_back(c);
    EXPECT_EQ(content(), trusted_store_file_text(expected)) << k.entry;
    EXPECT_EQ(list_trusted_devices(*s).size(), expected.size()) << k.entry;
    EXPECT_TRUE(find_trusted_device_by_key(*s, key_of(1)) && find_trusted_device_by_key(*s, key_of(3))) << k.entry;
    EXPECT_EQ(find_trusted_device_by_key(*s, key_of(2)).has_value(), k.kept.has_value()) << k.entry;
    if (k.kept) {
      EXPECT_FALSE(fs::exists(backup())) << k.entry;
    } else {
      EXPECT_EQ(platform::read_file(backup()).value_or(""), text) << k.entry;
      EXPECT_THAT(log(), HasSubstr(k.log)) << k.entry;
    }
  }
}

TEST_F(TrustedStore, OtherSchemaVersionIsUsedAndLoggedWithoutRewrite) {
  const auto a = entry_for(1, "A", 10);
  const std::string text = "{\"schema_version\": 2, \"devices\": [" + entry_json(a) + "], \"extra\": true}\n\t ";
  store(text);
  auto s = load();
  ASSERT_EQ(list_trusted_devices(*s).size(), 1u);
  EXPECT_TRUE(find_trusted_device_by_key(*s, key_of(1)));
  EXPECT_THAT(log(), HasSubstr("检测到不支持的可信设备库版本 2，将重置为标准版本 1"));
  EXPECT_EQ(content(), text);
  ASSERT_TRUE(save_trusted_device(*s, key_of(2), "B", 20));
  EXPECT_THAT(content(), HasSubstr("\"schema_version\": 1,"));
}

TEST_F(TrustedStore, LoadingRepairsEntries) {
  const auto a = entry_for(1, "A", 1);
  auto upper = entry_for(0xab, "Upper", 2);
  for (auto& c : upper.public_key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto short_key = entry_for(3, "Short", 3);
  short_key.public_key.pop_back();
  auto bad_name = entry_for(4, "tab\there", 4);
  auto outdated = entry_for(5, "Old", 5);
  const std::string old_id = "kv-1234";
  outdated.device_id = old_id;
  auto old_fingerprint = entry_for(6, "Fp", 6);
  old_fingerprint.fingerprint = "00:00:00:00:00:00:00:00";
  auto duplicate = entry_for(1, "A again", 7);
  std::string text = "{\"schema_version\":1,\"devices\":[";
  const StoredTrustedDevice all[] = {a, upper, short_key, bad_name, outdated, old_fingerprint, duplicate};
  for (size_t i = 0; i < std::size(all); ++i) text += (i ? "," : "") + entry_json(all[i]);
  text += "]}";
  store(text);

  auto s = load();
  auto fixed_name = entry_for(4, "Trusted Device", 4);
  const std::vector<StoredTrustedDevice> expected = {a, fixed_name, entry_for(5, "Old", 5), entry_for(6, "Fp", 6)};
  EXPECT_EQ(content(), trusted_store_file_text(expected));
  EXPECT_EQ(list_trusted_devices(*s).size(), 4u);
  const auto l = log();
  EXPECT_THAT(l, HasSubstr("可信设备公钥无效，予以自动隔离丢弃: ERR_TRUSTED_STORE: ERR_TRUSTED_STORE_PUBKEY_ENCODING"));
  EXPECT_THAT(l, HasSubstr("可信设备公钥无效，予以自动隔离丢弃: ERR_TRUSTED_STORE: ERR_TRUSTED_STORE_PUBKEY_LENGTH"));
  EXPECT_THAT(l, HasSubstr("检测到可信设备身份摘要格式升级或版本迁移 (原ID: " + old_id + ", 新ID: " + expected[2].device_id + ")，自动平滑升级"));
  EXPECT_THAT(l, HasSubstr("检测到可信设备身份摘要格式升级或版本迁移 (原ID: " + expected[3].device_id + ", 新ID: " + expected[3].device_id + ")"));
  EXPECT_THAT(l, HasSubstr("发现重复的可信设备 ID: " + a.device_id + "，予以合并去重"));
  EXPECT_EQ(find_trusted_device_by_key(*s, key_of(1))->display_name, "A");  // the first one stays
}

TEST_F(TrustedStore, CleanFileIsNotRewritten) {
  const std::string text = "{\"schema_version\":1,\"devices\":[" + entry_json(entry_for(1, "A", 1)) + "]}";
  store(text);
  auto s = load();
  EXPECT_EQ(content(), text);
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(TrustedStore, SaveValidatesNamesAndReplacesByDeviceId) {
  auto s = load();
  std::string cjk64;
  for (int i = 0; i < 64; ++i) cjk64 += "机";
  const std::pair<std::string, bool> names[] = {
      {std::string(64, 'n'), true}, {std::string(65, 'n'), false}, {cjk64, true}, {"   ", true},
      {"", false},                  {"a\tb", false},                {"a\u0085b", false}, {"x\x7f", false},
  };
  for (const auto& [name, ok] : names) {
    auto r = save_trusted_device(*s, key_of(9), name, 1);
    EXPECT_EQ(r.has_value(), ok) << name;
    if (!r) {
      EXPECT_EQ(format_pairing_error(r.error()), "ERR_TRUSTED_STORE: ERR_TRUSTED_STORE_NAME_INVALID");
    }
  }
  ASSERT_TRUE(save_trusted_device(*s, key_of(1), "one", 100));
  ASSERT_TRUE(save_trusted_device(*s, key_of(2), "two", 200));
  ASSERT_TRUE(save_trusted_device(*s, key_of(1), "one renamed", 300));
  const std::vector<StoredTrustedDevice> expected = {entry_for(9, "   ", 1), entry_for(2, "two", 200),
                                                     entry_for(1, "one renamed", 300)};
  EXPECT_EQ(content(), trusted_store_file_text(expected));
  auto peer = find_trusted_device_by_key(*s, key_of(1));
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->display_name, "one renamed");
  EXPECT_EQ(peer->device_id, expected[2].device_id);
  EXPECT_EQ(peer->fingerprint, expected[2].fingerprint);
  EXPECT_EQ(peer->public_key, key_of(1));
  EXPECT_FALSE(find_trusted_device_by_key(*s, key_of(3)));
}

TEST_F(TrustedStore, ListingSortsByNameBytesStably) {
  auto s = load();
  ASSERT_TRUE(save_trusted_device(*s, key_of(1), "beta", 1));
  ASSERT_TRUE(save_trusted_device(*s, key_of(2), "alpha", 2));
  ASSERT_TRUE(save_trusted_device(*s, key_of(3), "Alpha", 3));
  ASSERT_TRUE(save_trusted_device(*s, key_of(4), "alpha", 4));
  ASSERT_TRUE(save_trusted_device(*s, key_of(5), "alph", 5));
  ASSERT_TRUE(save_trusted_device(*s, key_of(6), "Älpha", 6));
  std::vector<std::pair<std::string, uint64_t>> got;
  for (const auto& d : list_trusted_devices(*s)) got.emplace_back(d.display_name, static_cast<uint64_t>(d.paired_at_millis));
  EXPECT_EQ(got, (std::vector<std::pair<std::string, uint64_t>>{
                     {"Alpha", 3}, {"alph", 5}, {"alpha", 2}, {"alpha", 4}, {"beta", 1}, {"Älpha", 6}}));
}

TEST_F(TrustedStore, RemoveOnlyWritesWhenSomethingGoes) {
  auto s = load();
  auto none = remove_trusted_device(*s, "kv-unknown");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(file()));  // not created

  ASSERT_TRUE(save_trusted_device(*s, key_of(1), "one", 1));
  ASSERT_TRUE(save_trusted_device(*s, key_of(2), "two", 2));
  const std::string before = content();
  EXPECT_FALSE(*remove_trusted_device(*s, entry_for(1, "", 0).device_id + " "));  // exact comparison
  EXPECT_EQ(content(), before);
  auto removed = remove_trusted_device(*s, entry_for(1, "", 0).device_id);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_EQ(content(), trusted_store_file_text({entry_for(2, "two", 2)}));
  EXPECT_FALSE(find_trusted_device_by_key(*s, key_of(1)));
}

TEST_F(TrustedStore, FailedWritesLeaveTheListUnchanged) {
  auto s = load();
  ASSERT_TRUE(save_trusted_device(*s, key_of(1), "one", 1));
  // A non-empty folder where the file should be: the rename over it fails.
  fs::remove(file());
  fs::create_directories(file() / "blocker");
  auto saved = save_trusted_device(*s, key_of(2), "two", 2);
  ASSERT_FALSE(saved);
  EXPECT_THAT(format_pairing_error(saved.error()), HasSubstr("ERR_PAIRING_IO: "));
  EXPECT_THAT(format_pairing_error(saved.error()), HasSubstr("(os error "));
  auto removed = remove_trusted_device(*s, entry_for(1, "", 0).device_id);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind, PairingError::Kind::Io);
  auto listed = list_trusted_devices(*s);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].display_name, "one");
  // Loading from a folder in place of the file is a read failure.
  auto reloaded = load_trusted_store(dir_.path());
  ASSERT_FALSE(reloaded);
  EXPECT_EQ(reloaded.error().kind, PairingError::Kind::Io);
}

TEST_F(TrustedStore, UnusableLock) {
  auto s = load();
  ASSERT_TRUE(save_trusted_device(*s, key_of(1), "one", 1));
  s->poison_for_test();
  auto saved = save_trusted_device(*s, key_of(2), "two", 2);
  ASSERT_FALSE(saved);
  EXPECT_EQ(format_pairing_error(saved.error()), "ERR_TRUSTED_STORE: ERR_TRUSTED_STORE_LOCKED");
  auto removed = remove_trusted_device(*s, entry_for(1, "", 0).device_id);
  ASSERT_FALSE(removed);
  EXPECT_EQ(format_pairing_error(removed.error()), "ERR_TRUSTED_STORE: ERR_TRUSTED_STORE_LOCKED");
  EXPECT_FALSE(find_trusted_device_by_key(*s, key_of(1)));
  EXPECT_TRUE(list_trusted_devices(*s).empty());
  // The name is checked before the lock is taken.
  EXPECT_EQ(save_trusted_device(*s, key_of(2), "", 2).error().detail, "ERR_TRUSTED_STORE_NAME_INVALID");
}

TEST(TrustedStoreHelpers, HexAndUnavailableText) {
  PublicKeyBytes k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 8 + 1);
  EXPECT_EQ(public_key_hex(k), "0109111921293139414951596169717981899199a1a9b1b9c1c9d1d9e1e9f1f9");
  EXPECT_EQ(format_pairing_error(trusted_store_unavailable_error()), "ERR_PAIRING_UNAVAILABLE: 可信设备库不可用");
}

}  // namespace
}  // namespace danvelo::pairing
