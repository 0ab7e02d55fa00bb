#pragma once
// Key protection for the current Linux user: blobs are sealed with XChaCha20-Poly1305 under a
// 32-byte per-user master key kept in a file with mode 0600 (created on first use).
#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/folders.h"
#include "platform/key_protection.h"

namespace danvelo::platform {

class LinuxKeyProtection final : public KeyProtection {
 public:
  explicit LinuxKeyProtection(std::filesystem::path master_key_path);

  // The current user's protection, with the master key in the user's data folder:
  // "{data home}/com.quellworks.danvelo/protection/master.key". Only fails when no data folder
  // can be named.
  static base::Result<std::shared_ptr<LinuxKeyProtection>> for_current_user(const Folders& folders);
  // Where the master key lives for an application data directory.
  static std::filesystem::path master_key_path_for(const std::filesystem::path& app_data_dir);

  base::Result<std::vector<uint8_t>> protect(std::span<const uint8_t> plain, std::string_view entropy,
                                             std::string_view description) override;
  base::Result<crypto::SecretBytes> unprotect(std::span<const uint8_t> blob, std::string_view entropy) override;
  std::string mechanism() const override;
  // Fails when the master key file exists but cannot be read or is not a key; a missing file is
  // usable (it is made when sealing).
  base::Status check_usable() override;

  const std::filesystem::path& master_key_path() const { return path_; }

 private:
  // The master key, read from its file or created there on first use; kept in memory afterwards.
  base::Status load_master_key(bool create);

  std::filesystem::path path_;
  std::mutex mutex_;
  crypto::SecretBytes key_;
};

}  // namespace danvelo::platform
