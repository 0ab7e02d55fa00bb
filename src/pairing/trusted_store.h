#pragma once
// The trusted-device store: every computer this one has paired with, kept in
// trusted_devices.json in the application data directory and in memory behind one lock.
// Loading repairs the file entry by entry: an entry with a usable key is kept (its id and
// fingerprint recomputed, a missing or bad name replaced, a missing time read as 0), an entry
// without one is dropped alone and logged, duplicates are merged. When an entry is dropped the
// file as it was is kept as trusted_devices.json.corrupted; only a file that is not JSON or lacks
// the version or the list is moved aside whole and the store starts empty.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async_sync.h"
#include "base/json.h"
#include "base/poisonable_mutex.h"
#include "pairing/protocol.h"
#include "pairing/protocol_error.h"

namespace danvelo::pairing {

using base::json::uint128;

inline constexpr const char* kTrustedStoreFile = "trusted_devices.json";
inline constexpr uint32_t kTrustedStoreSchemaVersion = 1;
inline constexpr const char* kFallbackDeviceName = "Trusted Device";

// One entry, in memory and in the file.
struct StoredTrustedDevice {
  uint128 paired_at_millis = 0;
  std::string device_id;
  std::string display_name;
  std::string fingerprint;
  std::string public_key;  // 64 lower-case hex digits

  bool operator==(const StoredTrustedDevice&) const = default;
};

// The view given out by listing and saving.
struct TrustedDevice {
  uint128 paired_at_millis = 0;
  std::string device_id;
  std::string display_name;
  std::string fingerprint;

  bool operator==(const TrustedDevice&) const = default;
};

// The answer of a lookup by key.
struct TrustedPeer {
  std::string device_id;
  std::string display_name;
  std::string fingerprint;
  PublicKeyBytes public_key{};
};

class TrustedDeviceStore {
 public:
  TrustedDeviceStore(std::filesystem::path path, std::vector<StoredTrustedDevice> devices)
      : path_(std::move(path)), devices_(std::move(devices)) {}

  const std::filesystem::path& path() const { return path_; }
  // Woken (notify_all) after each device saved or removed.
  const std::shared_ptr<base::Notify> changed = std::make_shared<base::Notify>();

  // Test hook: makes the lock unusable as if a holder had failed.
  void poison_for_test() { devices_.poison_for_test(); }

 private:
  friend PairingResult<TrustedDevice> save_trusted_device(TrustedDeviceStore&, const PublicKeyBytes&, std::string_view, uint128);
  friend std::optional<TrustedPeer> find_trusted_device_by_key(TrustedDeviceStore&, const PublicKeyBytes&);
  friend std::vector<TrustedDevice> list_trusted_devices(TrustedDeviceStore&);
  friend PairingResult<bool> remove_trusted_device(TrustedDeviceStore&, std::string_view);

  std::filesystem::path path_;
  // Held across a whole change including the file write; no other lock and no logging inside.
  base::PoisonableMutex<std::vector<StoredTrustedDevice>> devices_;
};

// Loads (and repairs) the store of `app_data_dir`. Fails only when checking for or reading the
// file fails.
PairingResult<std::shared_ptr<TrustedDeviceStore>> load_trusted_store(const std::filesystem::path& app_data_dir);

// Adds or replaces (moving it to the end) the entry of `public_key`.
PairingResult<TrustedDevice> save_trusted_device(TrustedDeviceStore& store, const PublicKeyBytes& public_key,
                                                 std::string_view display_name, uint128 paired_at_millis);

// The first entry holding `public_key`; nothing when none does or the lock is unusable.
std::optional<TrustedPeer> find_trusted_device_by_key(TrustedDeviceStore& store, const PublicKeyBytes& public_key);

// Every entry, stably sorted by display name in byte order; empty when the lock is unusable.
std::vector<TrustedDevice> list_trusted_devices(TrustedDeviceStore& store);

// True when at least one entry with exactly this id was removed; false (file untouched) when none.
PairingResult<bool> remove_trusted_device(TrustedDeviceStore& store, std::string_view device_id);

// Writes {"schema_version":1,"devices":[...]} pretty-printed: a temporary file in the same
// folder, flushed, renamed over `path`, mode 0600.
PairingStatus write_trusted_store_file(const std::filesystem::path& path, const std::vector<StoredTrustedDevice>& devices);

// The file's text for `devices`.
std::string trusted_store_file_text(const std::vector<StoredTrustedDevice>& devices);

// 64 lower-case hex digits, high nibble first.
std::string public_key_hex(const PublicKeyBytes& public_key);

// TrustedStore("ERR_TRUSTED_STORE_NAME_INVALID") for a name that breaks the device-name rule.
PairingStatus validate_device_name(std::string_view name);

// Unavailable("可信设备库不可用"): the pairing session's error when no store could be loaded.
PairingError trusted_store_unavailable_error();

}  // namespace danvelo::pairing
