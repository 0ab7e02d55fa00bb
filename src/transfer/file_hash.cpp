#include "transfer/file_hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "crypto/blake3.h"

namespace danvelo::transfer {
namespace {

constexpr size_t kContentBuffer = 4u << 20;

// Reads until `want` bytes are in or the file ends; a short read is not the end.
base::Result<size_t> read_full(int fd, uint8_t* buf, size_t want) {
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, buf + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::errno_text(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

base::Result<int> open_for_reading(const std::filesystem::path& path) {
  // Non-blocking so a FIFO or device opens without waiting for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::fail(base::errno_text(errno));
  return fd;
}

}  // namespace

std::string hex_digest(const uint8_t* bytes, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

base::Result<std::string> fast_hash_fd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::fail("ERR_HASH_METADATA: " + base::errno_text(errno));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  crypto::Blake3Hasher hasher;
  uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(size >> (8 * i));
  hasher.update(std::span<const uint8_t>(le, 8));

  auto buf = std::make_unique<uint8_t[]>(kHashWindow);
  if (::lseek(fd, 0, SEEK_SET) < 0) return base::fail("ERR_HASH_READ_HEAD: " + base::errno_text(errno));
  auto head = read_full(fd, buf.get(), kHashWindow);
  if (!head) return base::fail("ERR_HASH_READ_HEAD: " + head.error());
  hasher.update(std::span<const uint8_t>(buf.get(), *head));
  if (size > kHashTailThreshold) {
    if (::lseek(fd, static_cast<off_t>(size - kHashWindow), SEEK_SET) < 0)
      return base::fail("ERR_HASH_SEEK_TAIL: " + base::errno_text(errno));
    auto tail = read_full(fd, buf.get(), kHashWindow);
    if (!tail) return base::fail("ERR_HASH_READ_TAIL: " + tail.error());
    hasher.update(std::span<const uint8_t>(buf.get(), *tail));
  }
  auto digest = hasher.finalize();
  return hex_digest(digest.data(), digest.size());
}

base::Result<std::string> hash_file(const std::filesystem::path& path) {
  auto fd = open_for_reading(path);
  if (!fd) return base::fail("ERR_HASH_OPEN: " + fd.error());
  FdCloser closer{*fd};
  return fast_hash_fd(*fd);
}

base::Result<std::string> content_hash_fd(int fd) {
  crypto::Blake3Hasher hasher;
  std::vector<uint8_t> buf(kContentBuffer);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::errno_text(errno));
    }
    if (n == 0) break;
    hasher.update(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    at += n;
  }
  auto digest = hasher.finalize();
  return hex_digest(digest.data(), digest.size());
}

base::Result<std::string> content_hash_file(const std::filesystem::path& path) {
  auto fd = open_for_reading(path);
  if (!fd) return std::unexpected(fd.error());
  FdCloser closer{*fd};
  return content_hash_fd(*fd);
}

}  // namespace danvelo::transfer
