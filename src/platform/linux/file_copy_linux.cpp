#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "platform/file_copy.h"

namespace danvelo::platform {
namespace {

constexpr size_t kChunk = 64u << 20;
constexpr size_t kBuffer = 1u << 20;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

base::Status copy_by_reads(int in, int out, off_t from) {
  std::vector<char> buf(kBuffer);
  off_t at = from;
  for (;;) {
    ssize_t n = ::pread(in, buf.data(), buf.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::errno_text(errno));
    }
    if (n == 0) return {};
    at += n;
    size_t done = 0;
    while (done < static_cast<size_t>(n)) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::fail(base::errno_text(errno));
      }
      done += static_cast<size_t>(w);
    }
  }
}

base::Status copy_contents(int in, int out) {
  if (::ioctl(out, FICLONE, in) == 0) return {};
  loff_t at = 0;
  for (;;) {
    ssize_t n = ::copy_file_range(in, &at, out, nullptr, kChunk, 0);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    // Not offered between these files: the rest by plain reads and writes.
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF)
      return copy_by_reads(in, out, static_cast<off_t>(at));
    return base::fail(base::errno_text(errno));
  }
}

}  // namespace

base::Status copy_fd_to_file(int source_fd, const std::filesystem::path& target, unsigned mode) {
  std::random_device rd;
  // A short name of its own, so a target name near the length limit still has a partner.
  auto tmp = target.parent_path() / fmt::format(".danvelo-{:08x}{:08x}.part", rd(), rd());
  int raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (raw < 0) return base::fail(base::errno_text(errno));
  base::Status st = copy_contents(source_fd, raw);
  if (::close(raw) != 0 && st) st = base::fail(base::errno_text(errno));
  if (st && ::rename(tmp.c_str(), target.c_str()) != 0) st = base::fail(base::errno_text(errno));
  if (!st) ::unlink(tmp.c_str());
  return st;
}

base::Status copy_file_to(const std::filesystem::path& source, const std::filesystem::path& target, unsigned mode) {
  int raw = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) return base::fail(base::errno_text(errno));
  Fd in(raw);
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return base::fail(base::errno_text(errno));
  if (!S_ISREG(st.st_mode)) return base::fail(base::os_error_text("Not a regular file", EINVAL));
  return copy_fd_to_file(in.get(), target, mode);
}

}  // namespace danvelo::platform
