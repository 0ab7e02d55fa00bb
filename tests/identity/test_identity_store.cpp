#include "identity/identity_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "crypto/ed25519.h"
#include "diagnostics/log.h"
#include "platform/files.h"
#include "identity/device_name.h"
#include "identity/labels.h"
#include "platform/linux/key_protection_linux.h"
#include "platform/sim/sim_key_protection.h"
#include "platform/sim/sim_platform.h"
#include "support/temp_dir.h"

namespace danvelo::identity {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void write_text(const fs::path& p, std::string_view text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::span<const uint8_t> as_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

class IdentityStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = platform::sim::install_sim_platform();
    sim_.env->set("COMPUTERNAME", "Desk");
    sim_.env->set("CHRONIK_DIR", logs_.path().string());
    diagnostics::reset_logging_for_test();
  }
  void TearDown() override {
    diagnostics::reset_logging_for_test();
    platform::reset();
  }

  std::string log() const { return platform::read_file(logs_ / "app" / "app.log").value_or(""); }

  IdentityResult<IdentityStore> load() { return load_or_create_identity(dir_.path(), protection_, clock_); }

  IdentityStore load_ok() {
    auto s = load();
    EXPECT_TRUE(s.has_value()) << (s ? "" : format_identity_error(s.error()));
    return std::move(*s);
  }

  DeviceIdentitySummary summary(const IdentityStore& s) {
    auto r = device_identity_summary(s);
    EXPECT_TRUE(r.has_value());
    return *r;
  }

  // Writes "identity.key" holding `plain` protected as the store protects it.
  void write_protected_key(std::string_view plain, platform::KeyProtection& by) {
    auto blob = by.protect(as_bytes(plain), kIdentityEntropyLabel, kIdentityKeyDescription);
    ASSERT_TRUE(blob.has_value());
    write_text(key_path(), std::string(blob->begin(), blob->end()));
  }

  fs::path metadata_path() const { return dir_ / "identity.json"; }
  fs::path key_path() const { return dir_ / "identity.key"; }

  testing::TempDir dir_;
  testing::TempDir logs_;
  platform::sim::SimPlatform sim_;
  platform::sim::SimKeyProtection protection_{"me"};
  base::ManualClock clock_{1'700'000'123'456'789};
};

TEST_F(IdentityStoreTest, FreshDirectoryCreatesBothFiles) {
  auto nested = dir_ / "a" / "b";
  auto store = load_or_create_identity(nested, protection_, clock_);
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(read_text(nested / "identity.json"),
            "{\n  \"schema_version\": 1,\n  \"display_name\": \"Desk\",\n  \"created_at_millis\": 1700000123456\n}");
  struct stat st {};
  ASSERT_EQ(::stat((nested / "identity.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(protection_.last_description(), "Danvelo device identity");

  auto s = summary(*store);
  auto pub = device_public_identity(*store);
  ASSERT_TRUE(pub.has_value());
  auto ids = derive_device_id(pub->public_key);
  EXPECT_EQ(s.device_id, ids.device_id);
  EXPECT_EQ(s.fingerprint, ids.fingerprint);
  EXPECT_EQ(s.device_code, derive_device_code(ids.fingerprint));
  EXPECT_EQ(s.display_name, "Desk");
  EXPECT_EQ(pub->display_name, "Desk");
  EXPECT_EQ(s.key_algorithm, "Ed25519");
  EXPECT_EQ(s.protection, "simulated key protection · current user");
  EXPECT_EQ(s.created_at_millis, 1700000123456u);
}

TEST_F(IdentityStoreTest, ReloadKeepsTheSameIdentity) {
  auto first = summary(load_ok());
  clock_.advance(std::chrono::hours(5));
  sim_.env->set("COMPUTERNAME", "Other");
  auto again = summary(load_ok());
  EXPECT_EQ(first, again);
}

TEST_F(IdentityStoreTest, InitialNameFromTheEnvironment) {
  struct Case {
    std::optional<std::string> computername, hostname;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"  Desk  ", "host", "Desk"},
      {"", "host", "This device"},  // set but failing the rule: HOSTNAME is not consulted
      {std::string(65, 'x'), "host", "This device"},
      {std::string(64, 'x'), std::nullopt, std::string(64, 'x')},
      {std::nullopt, " laptop ", "laptop"},
      {std::string("bad\xff"), "laptop", "laptop"},  // not valid Unicode: HOSTNAME instead
      {std::nullopt, std::nullopt, "This device"},
  };
  for (const auto& c : cases) {
    testing::TempDir d;
    sim_.env->clear();
    if (c.computername) sim_.env->set("COMPUTERNAME", *c.computername);
    if (c.hostname) sim_.env->set("HOSTNAME", *c.hostname);
    auto store = load_or_create_identity(d.path(), protection_, clock_);
    ASSERT_TRUE(store.has_value());
    EXPECT_EQ(summary(*store).display_name, c.expected) << c.computername.value_or("(unset)");
  }
}

// Every damage of one file: a key that opens is kept (its metadata written anew), a key that
// cannot be used is replaced with its files moved aside; each is logged once.
TEST_F(IdentityStoreTest, DamagedFilesKeepAnOpeningKeyAndMoveAnUnusableOneAside) {
  platform::sim::SimKeyProtection other_user("someone-else");
  const std::string good_blob_plain = std::string("KVID\x01\0\0\0", 8) + std::string(32, '\x07');
  enum Outcome { kKeyKept, kReplaced };
  struct Case {
    const char* what;
    Outcome outcome;
    std::function<void()> damage;
  };
  auto cut_half = [&](const fs::path& p) {
    auto text = read_text(p);
    write_text(p, text.substr(0, text.size() / 2));
  };
  auto flip_byte = [&](const fs::path& p, size_t at) {
    auto text = read_text(p);
    text[at] ^= 0x20;
    write_text(p, text);
  };
  const std::vector<Case> cases = {
      {"only identity.json", kReplaced, [&] { fs::remove(key_path()); }},
      {"key of another user", kReplaced, [&] { write_protected_key(good_blob_plain, other_user); }},
      {"altered key", kReplaced, [&] { flip_byte(key_path(), read_text(key_path()).size() / 2); }},
      {"key cut in half", kReplaced, [&] { cut_half(key_path()); }},
      {"41-byte blob", kReplaced, [&] { write_protected_key(good_blob_plain + "x", protection_); }},
      {"39-byte blob", kReplaced, [&] { write_protected_key(good_blob_plain.substr(0, 39), protection_); }},
      {"version 2 blob", kReplaced, [&] { write_protected_key(std::string("KVID\x02\0\0\0", 8) + std::string(32, '\x07'), protection_); }},
      {"wrong magic", kReplaced, [&] { write_protected_key(std::string("KVIX\x01\0\0\0", 8) + std::string(32, '\x07'), protection_); }},
      {"empty key file", kReplaced, [&] { write_text(key_path(), ""); }},
      {"only identity.key", kKeyKept, [&] { fs::remove(metadata_path()); }},
      {"empty identity.json", kKeyKept, [&] { write_text(metadata_path(), ""); }},
      {"identity.json cut in half", kKeyKept, [&] { cut_half(metadata_path()); }},
      {"one byte of identity.json changed", kKeyKept, [&] { flip_byte(metadata_path(), read_text(metadata_path()).find(':')); }},
      {"random bytes", kKeyKept, [&] { write_text(metadata_path(), std::string("\x8f\x01\xfe\x9c{\x00\x13", 7)); }},
      {"missing field", kKeyKept, [&] { write_text(metadata_path(), "{\"schema_version\": 1, \"display_name\": \"Desk\"}"); }},
      {"repeated key", kKeyKept, [&] {
         write_text(metadata_path(), R"({"schema_version":1,"display_name":"a","display_name":"b","created_at_millis":1})");
       }},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    fs::remove_all(logs_.path());
    diagnostics::reset_logging_for_test();
    sim_.env->set("COMPUTERNAME", "Desk");
    auto old = summary(load_ok());
    ASSERT_TRUE(rename_identity(load_ok(), "Chosen name"));
    c.damage();
    const std::optional<std::string> old_key =
        fs::exists(key_path()) ? std::optional(read_text(key_path())) : std::nullopt;
    const std::optional<std::string> old_metadata =
        fs::exists(metadata_path()) ? std::optional(read_text(metadata_path())) : std::nullopt;
    sim_.env->set("COMPUTERNAME", "Laptop");
    clock_.advance(std::chrono::seconds(1));
    auto loaded = load();
    ASSERT_TRUE(loaded.has_value()) << c.what << ": " << format_identity_error(loaded.error());
    auto now = summary(*loaded);
    // A new identity's rule for the name and the time, in both outcomes.
    EXPECT_EQ(now.display_name, "Laptop") << c.what;
    EXPECT_EQ(now.created_at_millis, clock_.unix_millis()) << c.what;
    const std::string text = log();
    if (c.outcome == kKeyKept) {
      EXPECT_EQ(now.device_id, old.device_id) << c.what;
      EXPECT_EQ(read_text(key_path()), *old_key) << c.what;
      EXPECT_NE(text.find("[identity] (thread=main) identity.json is unusable ("), std::string::npos) << c.what << text;
      EXPECT_NE(text.find("the device key is kept and new metadata was written"), std::string::npos) << c.what;
      EXPECT_EQ(text.find("replaced"), std::string::npos) << c.what;
    } else {
      EXPECT_NE(now.device_id, old.device_id) << c.what;
      const std::string suffix = fmt::format(".replaced-{}", clock_.unix_millis());
      auto aside = [&](const char* name) { return dir_ / (std::string(name) + suffix); };
      EXPECT_EQ(fs::exists(aside("identity.key")), old_key.has_value()) << c.what;
      if (old_key) {
        EXPECT_EQ(read_text(aside("identity.key")), *old_key) << c.what;
      }
      ASSERT_TRUE(old_metadata) << c.what;
      EXPECT_EQ(read_text(aside("identity.json")), *old_metadata) << c.what;
      struct stat st {};
      ASSERT_EQ(::stat(aside("identity.json").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 077, 0u) << c.what;
      EXPECT_NE(text.find("[identity] (thread=main) device identity replaced by a new one: "), std::string::npos) << c.what << text;
      EXPECT_NE(text.find("paired computers must pair with this one again"), std::string::npos) << c.what;
      EXPECT_NE(text.find("identity.json" + suffix), std::string::npos) << c.what;
    }
    // Logged once, and the pair on disk loads back as the same identity without a repair.
    EXPECT_EQ(text.find("[identity]"), text.rfind("[identity]")) << c.what;
    EXPECT_EQ(summary(load_ok()), now) << c.what;
    EXPECT_EQ(log(), text) << c.what;
  }
}

TEST_F(IdentityStoreTest, ReplacementThatFailsPutsTheOldFilesBack) {
  load_ok();
  write_text(key_path(), "not a sealed key");
  const std::string metadata = read_text(metadata_path());
  protection_.fail_protect("keyring locked");
  auto r = load();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(format_identity_error(r.error()), "platform key protection failed: sealing failed: keyring locked");
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"identity.json", "identity.key"}));
  EXPECT_EQ(read_text(key_path()), "not a sealed key");
  EXPECT_EQ(read_text(metadata_path()), metadata);
}

TEST_F(IdentityStoreTest, KeptKeyStartsWhenNewMetadataCannotBeWritten) {
  auto old = summary(load_ok());
  // A folder in the metadata file's place: unreadable as metadata, and not replaceable.
  fs::remove(metadata_path());
  fs::create_directories(metadata_path() / "blocker");
  auto loaded = load();
  ASSERT_TRUE(loaded.has_value()) << format_identity_error(loaded.error());
  EXPECT_EQ(summary(*loaded).device_id, old.device_id);
  EXPECT_EQ(summary(*loaded).display_name, "Desk");
  EXPECT_NE(log().find("the device key is kept and new metadata could not be written: device identity I/O failed: "),
            std::string::npos)
      << log();
  // Renaming then fails with the system's error and keeps the name.
  EXPECT_EQ(rename_identity(*loaded, "New").error().kind, IdentityError::Kind::kIo);
}

TEST_F(IdentityStoreTest, ValidKeyBlobWrittenByHandLoads) {
  auto store = load_ok();
  const std::string seed(32, '\x2a');
  write_protected_key(std::string("KVID\x01\0\0\0", 8) + seed, protection_);
  auto loaded = load();
  ASSERT_TRUE(loaded.has_value());
  auto expected = crypto::Ed25519SigningKey::from_seed(std::span<const uint8_t, 32>(as_bytes(seed).data(), 32));
  EXPECT_EQ(device_public_identity(*loaded)->public_key, expected.public_key());
}

TEST_F(IdentityStoreTest, UnsupportedSchemaOrInvalidNameFailsAndKeepsFiles) {
  struct Case {
    std::string json;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"schema_version": 2, "display_name": "Desk", "created_at_millis": 5})",
       "device identity metadata is invalid: unsupported identity schema version 2"},
      {R"({"schema_version": 1, "display_name": "", "created_at_millis": 5})",
       "device name must contain 1 to 64 visible characters"},
      {R"({"schema_version": 1, "display_name": "a\tb", "created_at_millis": 5})",
       "device name must contain 1 to 64 visible characters"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    load_ok();
    write_text(metadata_path(), c.json);
    const std::string key_before = read_text(key_path());
    auto r = load();
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(format_identity_error(r.error()), c.error);
    EXPECT_EQ(read_text(metadata_path()), c.json);
    EXPECT_EQ(read_text(key_path()), key_before);
  }
}

TEST_F(IdentityStoreTest, StoredNameIsKeptExactly) {
  load_ok();
  write_text(metadata_path(), R"([1, " Desk ", 340282366920938463463374607431768211455])");
  auto s = summary(load_ok());
  EXPECT_EQ(s.display_name, " Desk ");
  EXPECT_EQ(s.created_at_millis, ~static_cast<base::json::uint128>(0));
  EXPECT_EQ(serialize_identity_summary(s).substr(serialize_identity_summary(s).find("\"createdAtMillis\"")),
            "\"createdAtMillis\":340282366920938463463374607431768211455}");
}

TEST_F(IdentityStoreTest, RenameTrimsAndRewritesTheFile) {
  auto store = load_ok();
  auto r = rename_identity(store, "  Studio Mac  ");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->display_name, "Studio Mac");
  EXPECT_EQ(summary(store).display_name, "Studio Mac");
  EXPECT_EQ(device_public_identity(store)->display_name, "Studio Mac");
  EXPECT_EQ(read_text(metadata_path()),
            "{\n  \"schema_version\": 1,\n  \"display_name\": \"Studio Mac\",\n  \"created_at_millis\": 1700000123456\n}");
  // No temporary file is left in the folder.
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"identity.json", "identity.key"}));
  // The renamed identity loads back.
  EXPECT_EQ(summary(load_ok()).display_name, "Studio Mac");
  // Non-ASCII is written as UTF-8.
  ASSERT_TRUE(rename_identity(store, "书房 · Büro").has_value());
  EXPECT_NE(read_text(metadata_path()).find("\"书房 · Büro\""), std::string::npos);
}

TEST_F(IdentityStoreTest, RenameRejectsInvalidNamesAndKeepsTheOld) {
  auto store = load_ok();
  const std::string before = read_text(metadata_path());
  for (std::string bad : {std::string("a\tb"), std::string(65, 'n'), std::string("   "), std::string(""),
                          std::string("x\x7fy"), std::string("\xc2\x85")}) {
    auto r = rename_identity(store, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(format_identity_error(r.error()), "device name must contain 1 to 64 visible characters");
  }
  EXPECT_EQ(summary(store).display_name, "Desk");
  EXPECT_EQ(read_text(metadata_path()), before);
}

TEST_F(IdentityStoreTest, FailedRenameWriteKeepsTheOldNameInMemory) {
  auto store = load_ok();
  // A folder where the file should be makes the replacing rename fail.
  fs::remove(metadata_path());
  fs::create_directories(metadata_path() / "blocker");
  auto r = rename_identity(store, "New");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IdentityError::Kind::kIo);
  EXPECT_TRUE(format_identity_error(r.error()).starts_with("device identity I/O failed: "));
  EXPECT_TRUE(format_identity_error(r.error()).ends_with(")")) << format_identity_error(r.error());
  EXPECT_EQ(summary(store).display_name, "Desk");
}

TEST_F(IdentityStoreTest, SignaturesVerifyAndRepeat) {
  auto store = load_ok();
  const std::string msg = "pairing transcript";
  auto a = sign_with_device_key(store, as_bytes(msg));
  auto b = sign_with_device_key(store, as_bytes(msg));
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, *b);
  auto pub = device_public_identity(store)->public_key;
  EXPECT_TRUE(crypto::ed25519_verify(pub, as_bytes(msg), *a));
  EXPECT_FALSE(crypto::ed25519_verify(pub, as_bytes("pairing transcripT"), *a));
  // The same key after a restart signs the same way.
  EXPECT_EQ(*sign_with_device_key(load_ok(), as_bytes(msg)), *a);
}

TEST_F(IdentityStoreTest, PoisonedLockFailsEveryOperation) {
  auto store = load_ok();
  store.poison_for_test();
  const std::string poisoned = "device identity I/O failed: device identity state is poisoned";
  EXPECT_EQ(format_identity_error(sign_with_device_key(store, as_bytes("m")).error()), poisoned);
  EXPECT_EQ(format_identity_error(device_public_identity(store).error()), poisoned);
  EXPECT_EQ(format_identity_error(device_identity_summary(store).error()), poisoned);
  EXPECT_EQ(format_identity_error(rename_identity(store, "New").error()), poisoned);
  // A bad name is reported before the lock is taken.
  EXPECT_EQ(rename_identity(store, "").error(), IdentityError::invalid_name());
}

TEST_F(IdentityStoreTest, ProtectionFailureFailsStartUpWithoutFiles) {
  protection_.fail_protect("keyring locked");
  auto r = load();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(format_identity_error(r.error()), "platform key protection failed: sealing failed: keyring locked");
  EXPECT_FALSE(fs::exists(key_path()));
  EXPECT_FALSE(fs::exists(metadata_path()));
}

TEST_F(IdentityStoreTest, FailedMetadataWriteRemovesTheNewKey) {
  // A folder named like the metadata file cannot be removed or replaced.
  fs::create_directories(metadata_path() / "blocker");
  auto r = load();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IdentityError::Kind::kIo);
  EXPECT_EQ(format_identity_error(r.error()), "device identity I/O failed: File exists (os error 17)");
  EXPECT_FALSE(fs::exists(key_path()));
}

TEST_F(IdentityStoreTest, ConcurrentRenamesAndReadsSeeWholeNames) {
  auto store = load_ok();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      auto s = device_identity_summary(store);
      if (!s || (s->display_name != "Desk" && s->display_name != "Alpha" && s->display_name != "Beta")) ++bad;
    }
  });
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(rename_identity(store, i % 2 ? "Alpha" : "Beta").has_value());
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(summary(load_ok()).display_name, "Alpha");
}

TEST_F(IdentityStoreTest, LinuxProtectionEndToEnd) {
  auto first = load_or_create_identity(dir_.path());
  ASSERT_TRUE(first.has_value());
  auto s = summary(*first);
  EXPECT_EQ(s.protection, "XChaCha20-Poly1305 key file · current user");
  EXPECT_TRUE(fs::exists(dir_ / "protection" / "master.key"));
  // A new process of the same user opens the same key.
  platform::LinuxKeyProtection restarted(dir_ / "protection" / "master.key");
  auto again = load_or_create_identity(dir_.path(), restarted, clock_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(summary(*again).device_id, s.device_id);
  // Another user (another master key) cannot open it and gets a new identity.
  platform::LinuxKeyProtection other(dir_ / "other" / "master.key");
  auto replaced = load_or_create_identity(dir_.path(), other, clock_);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_NE(summary(*replaced).device_id, s.device_id);
}

TEST(IdentitySummary, CompactJsonInOrder) {
  DeviceIdentitySummary s{"kv-00", "Desk \"1\"", "AA:BB:CC:DD:EE:FF:00:11", "000000042", "Ed25519",
                          "XChaCha20-Poly1305 key file · current user", 1700000000000};
  EXPECT_EQ(serialize_identity_summary(s),
            "{\"deviceId\":\"kv-00\",\"displayName\":\"Desk \\\"1\\\"\",\"fingerprint\":\"AA:BB:CC:DD:EE:FF:00:11\","
            "\"deviceCode\":\"000000042\",\"keyAlgorithm\":\"Ed25519\","
            "\"protection\":\"XChaCha20-Poly1305 key file · current user\",\"createdAtMillis\":1700000000000}");
}

TEST(IdentityMetadataFile, ReadingRules) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"schema_version":1,"display_name":"a","created_at_millis":1})", true},
      {R"({"created_at_millis":1,"display_name":"a","schema_version":1,"extra":[1,2]})", true},
      {"  [1, \"a\", 1]\n ", true},
      {R"({"schema_version":1,"display_name":"a","created_at_millis":1} x)", false},
      {R"({"schema_version":4294967296,"display_name":"a","created_at_millis":1})", false},
      {R"({"schema_version":-1,"display_name":"a","created_at_millis":1})", false},
      {R"({"schema_version":1,"display_name":"a","created_at_millis":-1})", false},
      {R"({"schema_version":1,"display_name":"a","created_at_millis":1.5})", false},
      {R"({"schema_version":1,"display_name":"a","created_at_millis":340282366920938463463374607431768211456})", false},
      {R"({"schema_version":1,"display_name":7,"created_at_millis":1})", false},
      {R"([1, "a"])", false},
      {R"("text")", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = parse_identity_metadata(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().kind, IdentityError::Kind::kMetadata);
    }
  }
}

TEST(DeviceName, Rule) {
  const std::string cjk64 = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "书";
    return s;
  }();
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {"Desk", "Desk"},
      {"\t Desk \n", "Desk"},
      {"\xc2\xa0" "Desk\xe3\x80\x80", "Desk"},  // no-break space and ideographic space trimmed
      {"two  words", "two  words"},
      {cjk64, cjk64},  // 64 characters, 192 bytes
      {cjk64 + "书", std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"a\tb", std::nullopt},
      {"a\x7f", std::nullopt},
      {"a\xc2\x9f" "b", std::nullopt},  // U+009F
      {"a\xc2\xa0" "b", "a\xc2\xa0" "b"},
      {"bad\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = normalize_device_name(c.in);
    if (c.out) {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, *c.out);
    } else {
      EXPECT_FALSE(r.has_value()) << c.in;
    }
  }
}

TEST(IdentityErrorText, AllVariants) {
  EXPECT_EQ(format_identity_error(IdentityError::io("Permission denied (os error 13)")),
            "device identity I/O failed: Permission denied (os error 13)");
  EXPECT_EQ(format_identity_error(IdentityError::metadata("x")), "device identity metadata is invalid: x");
  EXPECT_EQ(format_identity_error(IdentityError::random("unexpected situation")),
            "secure random generation failed: unexpected situation");
  EXPECT_EQ(format_identity_error(IdentityError::invalid_protected_format()),
            "protected device identity has an invalid format");
  EXPECT_EQ(format_identity_error(IdentityError::invalid_name()), "device name must contain 1 to 64 visible characters");
  EXPECT_EQ(format_identity_error(IdentityError::protection("y")), "platform key protection failed: y");
}

// A master key that is present but damaged stops the start with its name, and nothing in the
// folder changes; once it is mended the same identity loads.
TEST_F(IdentityStoreTest, DamagedMasterKeyFailsAndTouchesNothing) {
  const fs::path master = dir_ / "protection" / "master.key";
  const auto first = load_or_create_identity(dir_.path());
  ASSERT_TRUE(first.has_value());
  const std::string device_id = summary(*first).device_id;
  const std::string good_master = read_text(master);
  auto snapshot = [&] {
    std::map<std::string, std::string> files;
    for (auto& e : fs::recursive_directory_iterator(dir_.path()))
      if (e.is_regular_file()) files[fs::relative(e.path(), dir_.path()).string()] = read_text(e.path());
    return files;
  };
  for (const std::string& damaged : {std::string(), good_master.substr(0, 16), good_master + "x"}) {
    write_text(master, damaged);
    const auto before = snapshot();
    auto r = load_or_create_identity(dir_.path());
    ASSERT_FALSE(r.has_value()) << damaged.size();
    EXPECT_EQ(format_identity_error(r.error()),
              "platform key protection failed: master key file " + master.string() + " is not a 32-byte key");
    EXPECT_EQ(snapshot(), before) << damaged.size();
  }
  write_text(master, good_master);
  auto mended = load_or_create_identity(dir_.path());
  ASSERT_TRUE(mended.has_value());
  EXPECT_EQ(summary(*mended).device_id, device_id);
}

}  // namespace
}  // namespace danvelo::identity
