#include "identity/identity_store.h"

#include <sys/stat.h>

#include <array>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "crypto/random.h"
#include "diagnostics/log.h"
#include "identity/device_name.h"
#include "identity/labels.h"
#include "platform/files.h"
#include "platform/linux/key_protection_linux.h"
#include "platform/platform.h"

namespace danvelo::identity {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

constexpr uint8_t kBlobMagic[4] = {'K', 'V', 'I', 'D'};
constexpr uint32_t kBlobVersion = 1;
constexpr size_t kBlobLen = 40;
// Far above any file this store writes; larger files are treated as unusable.
constexpr uintmax_t kMaxKeyFileLen = 64 * 1024;
constexpr uintmax_t kMaxMetadataFileLen = 1024 * 1024;

constexpr std::string_view kMetadataFields[] = {"schema_version", "display_name", "created_at_millis"};

IdentityError io_error(const std::error_code& ec) { return IdentityError::io(base::os_error_text(ec.message(), ec.value())); }

constexpr std::string_view kLogTarget = "identity";

void remove_file_if_present(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// The whole file when it is no larger than `max_len`.
base::Result<std::string> read_limited(const fs::path& path, uintmax_t max_len) {
  std::error_code ec;
  uintmax_t size = fs::file_size(path, ec);
  if (ec) return base::fail(base::os_error_text(ec.message(), ec.value()));
  if (size > max_len) return base::fail(fmt::format("file is larger than {} bytes", max_len));
  auto text = platform::read_file(path);
  if (text && text->size() > max_len) return base::fail(fmt::format("file is larger than {} bytes", max_len));
  return text;
}

IdentityResult<crypto::Ed25519SigningKey> load_key(const fs::path& key_path, platform::KeyProtection& protection) {
  auto bytes = read_limited(key_path, kMaxKeyFileLen);
  if (!bytes) return std::unexpected(IdentityError::io(bytes.error()));
  auto blob = protection.unprotect(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()), kIdentityEntropyLabel);
  if (!blob) return std::unexpected(IdentityError::protection(blob.error()));
  uint32_t version = 0;
  if (blob->size() == kBlobLen) {
    const uint8_t* v = blob->data() + 4;
    version = static_cast<uint32_t>(v[0]) | (static_cast<uint32_t>(v[1]) << 8) | (static_cast<uint32_t>(v[2]) << 16) |
              (static_cast<uint32_t>(v[3]) << 24);
  }
  if (blob->size() != kBlobLen || std::memcmp(blob->data(), kBlobMagic, 4) != 0 || version != kBlobVersion)
    return std::unexpected(IdentityError::invalid_protected_format());
  auto key = crypto::Ed25519SigningKey::from_seed(std::span<const uint8_t, 32>(blob->data() + 8, 32));
  blob->wipe();
  return key;
}

IdentityResult<IdentityMetadata> load_metadata(const fs::path& metadata_path) {
  auto text = read_limited(metadata_path, kMaxMetadataFileLen);
  if (!text) return std::unexpected(IdentityError::io(text.error()));
  return parse_identity_metadata(*text);
}

// COMPUTERNAME, else HOSTNAME when COMPUTERNAME is missing or not valid Unicode; a value that
// fails the name rule gives the default name.
std::string initial_device_name() {
  auto value = platform::env().var("COMPUTERNAME");
  if (!value) value = platform::env().var("HOSTNAME");
  if (!value) return kDefaultDeviceName;
  auto name = normalize_device_name(*value);
  return name ? *name : std::string(kDefaultDeviceName);
}

IdentityMetadata fresh_metadata(const base::Clock& clock) {
  return IdentityMetadata{kIdentitySchemaVersion, initial_device_name(), clock.unix_millis()};
}

IdentityResult<LocalIdentity> create_identity(const fs::path& metadata_path, const fs::path& key_path,
                                              platform::KeyProtection& protection, const base::Clock& clock) {
  crypto::SecretBytes seed(crypto::kEd25519SeedLen);
  if (!crypto::fill_random(seed.span())) return std::unexpected(IdentityError::random("unexpected situation"));
  auto signing_key = crypto::Ed25519SigningKey::from_seed(std::span<const uint8_t, 32>(seed.data(), 32));

  crypto::SecretBytes blob(kBlobLen);
  std::memcpy(blob.data(), kBlobMagic, 4);
  blob.data()[4] = static_cast<uint8_t>(kBlobVersion);
  blob.data()[5] = blob.data()[6] = blob.data()[7] = 0;
  std::memcpy(blob.data() + 8, seed.data(), 32);
  seed.wipe();

  auto sealed = protection.protect(blob.span(), kIdentityEntropyLabel, kIdentityKeyDescription);
  blob.wipe();
  if (!sealed) return std::unexpected(IdentityError::protection(sealed.error()));

  if (auto st = write_identity_file(key_path, *sealed, true, 0600); !st) return std::unexpected(st.error());

  IdentityMetadata metadata = fresh_metadata(clock);
  if (auto st = write_identity_metadata(metadata_path, metadata, true); !st) {
    remove_file_if_present(key_path);
    return std::unexpected(st.error());
  }
  const crypto::Ed25519PublicKey public_key = signing_key.public_key();
  return LocalIdentity{std::move(signing_key), public_key, std::move(metadata)};
}

// The key opened but its metadata did not: the key stays, with new metadata beside it. A folder
// that cannot be written keeps the new metadata in memory for this run.
IdentityMetadata repair_metadata(const fs::path& metadata_path, const IdentityError& problem, const base::Clock& clock) {
  IdentityMetadata metadata = fresh_metadata(clock);
  auto written = write_identity_metadata(metadata_path, metadata, false);
  diagnostics::log_line(kLogTarget, fmt::format("identity.json is unusable ({}); the device key is kept and {}", format_identity_error(problem),
                                                written ? "new metadata was written"
                                                        : "new metadata could not be written: " + format_identity_error(written.error())));
  return metadata;
}

// The identity on disk cannot be used: its files are moved aside, never deleted, and a new
// identity takes their place. When that fails, the files are put back and nothing has changed.
IdentityResult<LocalIdentity> replace_identity(const fs::path& metadata_path, const fs::path& key_path, const std::string& reason,
                                               platform::KeyProtection& protection, const base::Clock& clock) {
  const uint64_t millis = static_cast<uint64_t>(clock.unix_millis());
  std::vector<std::pair<fs::path, fs::path>> moved;
  auto put_back = [&] {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      std::error_code ignored;
      fs::rename(it->second, it->first, ignored);
    }
  };
  for (const fs::path& path : {key_path, metadata_path}) {
    std::error_code ec;
    // Only files are moved; anything else in their place makes the creation fail below.
    if (!fs::is_regular_file(path, ec)) continue;
    auto aside = platform::set_aside(path, "replaced", millis);
    if (!aside) {
      put_back();
      return std::unexpected(IdentityError::io(aside.error()));
    }
    moved.emplace_back(path, *aside);
  }
  auto created = create_identity(metadata_path, key_path, protection, clock);
  if (!created) {
    put_back();
    return created;
  }
  std::string kept;
  for (const auto& [from, to] : moved) kept += (kept.empty() ? "" : ", ") + to.filename().string();
  diagnostics::log_line(kLogTarget, fmt::format("device identity replaced by a new one: {}; the old files were kept as {}; "
                                                "paired computers must pair with this one again",
                                                reason, kept));
  return created;
}

}  // namespace

IdentityStore::IdentityStore(fs::path metadata_path, std::string protection, LocalIdentity identity)
    : metadata_path_(std::move(metadata_path)),
      protection_(std::move(protection)),
      state_(std::make_shared<base::PoisonableMutex<LocalIdentity>>(std::move(identity))) {}

std::string serialize_identity_metadata(const IdentityMetadata& metadata) {
  json::Value v = json::Value::object();
  v["schema_version"] = metadata.schema_version;
  v["display_name"] = metadata.display_name;
  v["created_at_millis"] = json::from_u128(metadata.created_at_millis);
  return json::dump_pretty(v);
}

IdentityResult<IdentityMetadata> parse_identity_metadata(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return std::unexpected(IdentityError::metadata(doc.error()));
  auto reader = json::StructReader::open(*doc, "struct IdentityMetadata", kMetadataFields);
  if (!reader) return std::unexpected(IdentityError::metadata(reader.error()));
  auto schema = reader->required(0, [](const json::Value& v) { return json::as_u32(v); });
  if (!schema) return std::unexpected(IdentityError::metadata(schema.error()));
  auto name = reader->required(1, [](const json::Value& v) { return json::as_string(v); });
  if (!name) return std::unexpected(IdentityError::metadata(name.error()));
  auto created = reader->required(2, [](const json::Value& v) { return json::as_u128(v); });
  if (!created) return std::unexpected(IdentityError::metadata(created.error()));
  return IdentityMetadata{*schema, std::move(*name), *created};
}

IdentityResult<void> write_identity_file(const fs::path& path, std::span<const uint8_t> bytes, bool create_new,
                                         unsigned mode) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto st = create_new ? platform::create_new_file(path, text, mode) : platform::write_file_atomic(path, text, mode);
  if (!st) return std::unexpected(IdentityError::io(st.error()));
  return {};
}

IdentityResult<void> write_identity_metadata(const fs::path& path, const IdentityMetadata& metadata, bool create_new) {
  std::string text = serialize_identity_metadata(metadata);
  return write_identity_file(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                             create_new, 0600);
}

IdentityResult<IdentityStore> load_or_create_identity(const fs::path& dir, platform::KeyProtection& protection,
                                                      const base::Clock& clock) {
  std::error_code ec;
  // The data folder holds the key and the trust store: made private, also when an older version
  // left it open. A folder that exists but cannot be tightened (not the user's, read-only) still
  // serves as it did.
  if (auto made = platform::make_private_dir(dir); !made && !fs::is_directory(dir, ec))
    return std::unexpected(IdentityError::io(made.error()));
  const fs::path metadata_path = dir / kIdentityMetadataFile;
  const fs::path key_path = dir / kIdentityKeyFile;
  platform::remove_write_leftovers(metadata_path);
  const bool metadata_exists = fs::exists(metadata_path, ec);
  if (ec) return std::unexpected(io_error(ec));
  const bool key_exists = fs::exists(key_path, ec);
  if (ec) return std::unexpected(io_error(ec));
  // A damaged protection (its master key unreadable) opens nothing and seals nothing: failing
  // here, before any file is touched, keeps the identity for when it is mended.
  if (auto usable = protection.check_usable(); !usable) return std::unexpected(IdentityError::protection(usable.error()));

  std::optional<LocalIdentity> identity;
  if (key_exists) {
    auto key = load_key(key_path, protection);
    if (key) {
      auto metadata = metadata_exists ? load_metadata(metadata_path)
                                      : IdentityResult<IdentityMetadata>(std::unexpected(IdentityError::metadata("the file is missing")));
      if (!metadata) metadata = repair_metadata(metadata_path, metadata.error(), clock);
      const crypto::Ed25519PublicKey public_key = key->public_key();
      identity.emplace(LocalIdentity{std::move(*key), public_key, std::move(*metadata)});
    } else {
      auto replaced = replace_identity(metadata_path, key_path, format_identity_error(key.error()), protection, clock);
      if (!replaced) return std::unexpected(replaced.error());
      identity.emplace(std::move(*replaced));
    }
  } else if (metadata_exists) {
    auto replaced = replace_identity(metadata_path, key_path, "identity.key is missing", protection, clock);
    if (!replaced) return std::unexpected(replaced.error());
    identity.emplace(std::move(*replaced));
  } else {
    auto created = create_identity(metadata_path, key_path, protection, clock);
    if (!created) return std::unexpected(created.error());
    identity.emplace(std::move(*created));
  }

  if (identity->metadata.schema_version != kIdentitySchemaVersion)
    return std::unexpected(IdentityError::metadata(
        fmt::format("unsupported identity schema version {}", identity->metadata.schema_version)));
  if (!normalize_device_name(identity->metadata.display_name)) return std::unexpected(IdentityError::invalid_name());

  return IdentityStore(metadata_path, protection.mechanism(), std::move(*identity));
}

IdentityResult<IdentityStore> load_or_create_identity(const fs::path& dir) {
  platform::LinuxKeyProtection protection(platform::LinuxKeyProtection::master_key_path_for(dir));
  return load_or_create_identity(dir, protection);
}

IdentityResult<crypto::Ed25519Signature> sign_with_device_key(const IdentityStore& store,
                                                              std::span<const uint8_t> message) {
  auto guard = store.state_->lock();
  if (!guard) return std::unexpected(IdentityError::poisoned());
  return (*guard)->signing_key.sign(message);
}

IdentityResult<PublicIdentity> device_public_identity(const IdentityStore& store) {
  auto guard = store.state_->lock();
  if (!guard) return std::unexpected(IdentityError::poisoned());
  return PublicIdentity{(*guard)->metadata.display_name, (*guard)->public_key};
}

IdentityResult<DeviceIdentitySummary> device_identity_summary(const IdentityStore& store) {
  auto guard = store.state_->lock();
  if (!guard) return std::unexpected(IdentityError::poisoned());
  return build_identity_summary((*guard)->public_key, (*guard)->metadata, store.protection_);
}

IdentityResult<DeviceIdentitySummary> rename_identity(const IdentityStore& store, std::string_view new_name) {
  auto name = normalize_device_name(new_name);
  if (!name) return std::unexpected(name.error());
  auto guard = store.state_->lock();
  if (!guard) return std::unexpected(IdentityError::poisoned());
  IdentityMetadata updated{(*guard)->metadata.schema_version, std::move(*name), (*guard)->metadata.created_at_millis};
  if (auto st = write_identity_metadata(store.metadata_path_, updated, false); !st) return std::unexpected(st.error());
  (*guard)->metadata = std::move(updated);
  return build_identity_summary((*guard)->public_key, (*guard)->metadata, store.protection_);
}

}  // namespace danvelo::identity
