#include "platform/linux/key_protection_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "crypto/random.h"
#include "platform/files.h"

namespace danvelo::platform {
namespace {

// Reads the key file; nullopt when it does not exist.
base::Result<std::optional<crypto::SecretBytes>> read_key_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<crypto::SecretBytes>();
    return base::fail(fmt::format("master key file {}: {}", path.string(), base::errno_text(errno)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return base::fail(fmt::format("master key file {}: {}", path.string(), base::errno_text(e)));
  }
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kSealedKeyLen)) {
    ::close(fd);
    return base::fail(fmt::format("master key file {} is not a {}-byte key", path.string(), kSealedKeyLen));
  }
  crypto::SecretBytes key(kSealedKeyLen);
  size_t done = 0;
  while (done < key.size()) {
    ssize_t n = ::read(fd, key.data() + done, key.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      return base::fail(fmt::format("master key file {}: {}", path.string(), base::errno_text(e)));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return std::optional<crypto::SecretBytes>(std::move(key));
}

// Writes a new random key to a private temporary file and links it into place, so the key file
// appears whole or not at all; when another process got there first, its key wins.
base::Status create_key_file(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return base::fail(fmt::format("master key folder {}: {}", path.parent_path().string(), base::os_error_text(ec.message(), ec.value())));
  ::chmod(path.parent_path().c_str(), 0700);

  crypto::SecretBytes key(kSealedKeyLen);
  if (auto st = crypto::fill_random(key.span()); !st) return base::fail("random master key: " + st.error());

  uint8_t suffix[8];
  if (auto rs = crypto::fill_random(suffix); !rs) return base::fail("random file name: " + rs.error());
  auto tmp = path;
  tmp += ".new-";
  for (uint8_t b : suffix) tmp += fmt::format("{:02x}", b);
  auto st = create_new_file(tmp, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), 0600);
  if (st && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) st = base::fail(base::errno_text(errno));
  ::unlink(tmp.c_str());
  if (!st) return base::fail(fmt::format("master key file {}: {}", path.string(), st.error()));
  return {};
}

}  // namespace

LinuxKeyProtection::LinuxKeyProtection(std::filesystem::path master_key_path) : path_(std::move(master_key_path)) {}

base::Result<std::shared_ptr<LinuxKeyProtection>> LinuxKeyProtection::for_current_user(const Folders& folders) {
  auto dir = app_data_dir(folders);
  if (!dir) return std::unexpected(dir.error());
  return std::make_shared<LinuxKeyProtection>(master_key_path_for(*dir));
}

std::filesystem::path LinuxKeyProtection::master_key_path_for(const std::filesystem::path& app_data_dir) {
  return app_data_dir / "protection" / "master.key";
}

base::Status LinuxKeyProtection::load_master_key(bool create) {
  if (!key_.empty()) return {};
  auto existing = read_key_file(path_);
  if (!existing) return std::unexpected(existing.error());
  if (!*existing) {
    if (!create) return base::fail(fmt::format("master key file {} does not exist", path_.string()));
    if (auto st = create_key_file(path_); !st) return st;
    existing = read_key_file(path_);
    if (!existing) return std::unexpected(existing.error());
    if (!*existing) return base::fail(fmt::format("master key file {} vanished after creation", path_.string()));
  }
  key_ = std::move(**existing);
  return {};
}

base::Result<std::vector<uint8_t>> LinuxKeyProtection::protect(std::span<const uint8_t> plain, std::string_view entropy,
                                                               std::string_view description) {
  std::lock_guard lock(mutex_);
  if (auto st = load_master_key(true); !st) return base::fail("sealing failed: " + st.error());
  auto blob = seal_blob(std::span<const uint8_t, kSealedKeyLen>(key_.data(), kSealedKeyLen), plain, entropy, description);
  if (!blob) return base::fail("sealing failed: " + blob.error());
  return blob;
}

base::Result<crypto::SecretBytes> LinuxKeyProtection::unprotect(std::span<const uint8_t> blob, std::string_view entropy) {
  std::lock_guard lock(mutex_);
  // Without a master key nothing sealed here can exist; the key is made only when sealing.
  if (auto st = load_master_key(false); !st) return base::fail("unsealing failed: " + st.error());
  auto plain = open_blob(std::span<const uint8_t, kSealedKeyLen>(key_.data(), kSealedKeyLen), blob, entropy);
  if (!plain) return base::fail("unsealing failed: " + plain.error());
  return plain;
}

base::Status LinuxKeyProtection::check_usable() {
  std::lock_guard lock(mutex_);
  if (!key_.empty()) return {};
  auto existing = read_key_file(path_);
  if (!existing) return std::unexpected(existing.error());
  return {};
}

std::string LinuxKeyProtection::mechanism() const { return "XChaCha20-Poly1305 key file · current user"; }

}  // namespace danvelo::platform
