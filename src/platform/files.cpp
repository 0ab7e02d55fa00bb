#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "base/json.h"
#include "base/unicode.h"

namespace danvelo::platform {
namespace {

base::Status write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::errno_text(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

namespace {
constexpr std::string_view kTempMarker = ".tmp-";
constexpr size_t kTempSuffixDigits = 8;

bool is_temp_name_of(std::string_view name, std::string_view file) {
  if (name.size() != file.size() + kTempMarker.size() + kTempSuffixDigits || !name.starts_with(file)) return false;
  name.remove_prefix(file.size());
  if (!name.starts_with(kTempMarker)) return false;
  name.remove_prefix(kTempMarker.size());
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
}  // namespace

size_t remove_write_leftovers(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  const std::string file = path.filename().string();
  size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    if (!is_temp_name_of(it->path().filename().string(), file) || !it->is_regular_file(ec2) || it->is_symlink(ec2)) continue;
    if (fs::remove(it->path(), ec2)) ++removed;
  }
  return removed;
}

base::Result<std::filesystem::path> set_aside(const std::filesystem::path& path, std::string_view tag, uint64_t millis) {
  namespace fs = std::filesystem;
  fs::path base = path;
  base += fmt::format(".{}-{}", tag, millis);
  fs::path candidate = base;
  std::error_code ec;
  for (int n = 1; fs::exists(fs::symlink_status(candidate, ec)); ++n) {
    candidate = base;
    candidate += fmt::format("-{}", n);
  }
  // rename(2) would replace an empty folder of that name; the name was checked free just now.
  if (::rename(path.c_str(), candidate.c_str()) != 0) return base::fail(base::errno_text(errno));
  return candidate;
}

base::Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  std::random_device rd;
  auto tmp = path;
  tmp += fmt::format("{}{:08x}", kTempMarker, rd());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return base::fail(base::errno_text(errno));
  auto st = write_all(fd, bytes);
  if (st && ::fsync(fd) != 0) st = base::fail(base::errno_text(errno));
  ::close(fd);
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = base::fail(base::errno_text(errno));
  if (!st) ::unlink(tmp.c_str());
  return st;
}

base::Status check_atomic_write_room(const std::filesystem::path& path, size_t bytes) {
  std::random_device rd;
  auto tmp = path;
  tmp += fmt::format("{}{:08x}", kTempMarker, rd());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(base::errno_text(errno));
  const std::string zeros(std::min<size_t>(bytes, 64 * 1024), '\0');
  base::Status st;
  for (size_t left = bytes; st && left > 0; left -= std::min(left, zeros.size()))
    st = write_all(fd, std::string_view(zeros).substr(0, std::min(left, zeros.size())));
  if (st && ::fsync(fd) != 0) st = base::fail(base::errno_text(errno));
  ::close(fd);
  ::unlink(tmp.c_str());
  return st;
}

base::Status create_new_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return base::fail(base::errno_text(errno));
  auto st = write_all(fd, bytes);
  if (st && ::fsync(fd) != 0) st = base::fail(base::errno_text(errno));
  ::close(fd);
  return st;
}

base::Status make_private_dir(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return base::fail(base::errno_text(errno));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return base::fail(base::errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return base::fail(base::errno_text(ENOTDIR));
  // Changed only when looser, so a private folder on a read-only file system is no error.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 0700) != 0) return base::fail(base::errno_text(errno));
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    const fs::file_status status = it->symlink_status(ec2);
    if (ec2 || !fs::is_regular_file(status)) continue;
    if ((status.permissions() & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none) continue;
    fs::permissions(it->path(), fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove, ec2);
  }
  return {};
}

base::Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::errno_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::fail(base::errno_text(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

base::Result<std::vector<DirEntry>> list_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return base::fail(base::os_error_text(ec.message(), ec.value()));
  std::vector<DirEntry> out;
  for (auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    DirEntry e;
    e.path = it->path();
    e.name = it->path().filename().string();
    std::error_code ec2;
    e.regular = it->is_regular_file(ec2);
    if (ec2) continue;
    e.modified = it->last_write_time(ec2);
    if (ec2) continue;
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<bool> read_bool_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  auto text = read_file(path);
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  auto value = base::json::parse_strict(base::trim_unicode_whitespace(*text));
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

base::Status store_switch(const std::filesystem::path& path, bool value, bool safe_value, const std::function<void()>& apply) {
  auto store = [&]() -> base::Status {
    if (path.empty()) return {};
    if (auto st = write_file_atomic(path, value ? "true" : "false"); !st)
      return base::fail(fmt::format("could not write {}: {}", path.filename().string(), st.error()));
    return {};
  };
  if (value != safe_value) {
    if (auto st = store(); !st) return base::fail(fmt::format("ERR_SETTING_NOT_SAVED: {}; the setting is unchanged", st.error()));
    apply();
    return {};
  }
  apply();
  if (auto st = store(); !st)
    return base::fail(fmt::format("ERR_SETTING_UNTIL_RESTART: {}; the setting holds until the program restarts", st.error()));
  return {};
}

}  // namespace danvelo::platform
