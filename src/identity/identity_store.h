#pragma once
// The device identity store: one long-lived Ed25519 key pair per installation, its seed kept
// protected in "identity.key", the display name and creation time in "identity.json", both in
// the application data directory. Loaded or created once at start-up and shared afterwards.
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "base/poisonable_mutex.h"
#include "crypto/ed25519.h"
#include "identity/device_id.h"
#include "identity/identity_error.h"
#include "identity/identity_summary.h"
#include "platform/key_protection.h"

namespace danvelo::identity {

inline constexpr const char* kIdentityMetadataFile = "identity.json";
inline constexpr const char* kIdentityKeyFile = "identity.key";
inline constexpr uint32_t kIdentitySchemaVersion = 1;
inline constexpr const char* kDefaultDeviceName = "This device";
// The description stored with the protected key.
inline constexpr const char* kIdentityKeyDescription = "Danvelo device identity";

// The content of "identity.json".
struct IdentityMetadata {
  uint32_t schema_version = kIdentitySchemaVersion;
  std::string display_name;
  base::json::uint128 created_at_millis = 0;

  bool operator==(const IdentityMetadata&) const = default;
};

// The loaded identity.
struct LocalIdentity {
  crypto::Ed25519SigningKey signing_key;
  crypto::Ed25519PublicKey public_key;
  IdentityMetadata metadata;
};

// A handle to the loaded identity; copies share the same identity and lock.
class IdentityStore {
 public:
  IdentityStore(std::filesystem::path metadata_path, std::string protection, LocalIdentity identity);

  const std::filesystem::path& metadata_path() const { return metadata_path_; }
  // The mechanism that protects the key, as the summary shows it.
  const std::string& protection() const { return protection_; }

  // Test hook: poison the identity lock as if a holder had failed.
  void poison_for_test() { state_->poison_for_test(); }

 private:
  friend IdentityResult<crypto::Ed25519Signature> sign_with_device_key(const IdentityStore&, std::span<const uint8_t>);
  friend IdentityResult<PublicIdentity> device_public_identity(const IdentityStore&);
  friend IdentityResult<DeviceIdentitySummary> device_identity_summary(const IdentityStore&);
  friend IdentityResult<DeviceIdentitySummary> rename_identity(const IdentityStore&, std::string_view);

  std::filesystem::path metadata_path_;
  std::string protection_;
  std::shared_ptr<base::PoisonableMutex<LocalIdentity>> state_;
};

// Loads the identity from `dir` (created when missing). A key that opens is always kept: unusable
// or missing metadata beside it is written anew (logged). A key that cannot be used is replaced
// by a new identity, its files moved aside as "{name}.replaced-{millis}" (logged). Fails on I/O,
// random, protection errors (a damaged protection fails before any file is touched), an
// unsupported schema version or an invalid stored name; a failed start leaves the files as they
// were.
IdentityResult<IdentityStore> load_or_create_identity(const std::filesystem::path& dir,
                                                      platform::KeyProtection& protection,
                                                      const base::Clock& clock = base::system_clock());

// The same with the current user's key protection on this machine (its master key kept in
// "{dir}/protection/master.key"), as the program loads its identity at start-up.
IdentityResult<IdentityStore> load_or_create_identity(const std::filesystem::path& dir);

// Pure Ed25519 over the unchanged message; verifies under the identity's public key.
IdentityResult<crypto::Ed25519Signature> sign_with_device_key(const IdentityStore& store,
                                                              std::span<const uint8_t> message);
IdentityResult<PublicIdentity> device_public_identity(const IdentityStore& store);
IdentityResult<DeviceIdentitySummary> device_identity_summary(const IdentityStore& store);
// Renames the device (name rule applied) and rewrites "identity.json"; memory keeps the old
// name when the file cannot be written.
IdentityResult<DeviceIdentitySummary> rename_identity(const IdentityStore& store, std::string_view new_name);

// Inner steps, exposed for tests.
std::string serialize_identity_metadata(const IdentityMetadata& metadata);
IdentityResult<IdentityMetadata> parse_identity_metadata(std::string_view text);
// Create-new mode fails when the file exists; replace mode writes a temporary file in the same
// folder, flushes it and renames it over the old one.
IdentityResult<void> write_identity_file(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                                         bool create_new, unsigned mode);
IdentityResult<void> write_identity_metadata(const std::filesystem::path& path, const IdentityMetadata& metadata,
                                             bool create_new);

}  // namespace danvelo::identity
