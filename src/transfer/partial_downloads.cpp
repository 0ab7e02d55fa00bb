#include "transfer/partial_downloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "base/json.h"
#include "base/unicode.h"
#include "platform/files.h"

namespace danvelo::transfer {
namespace fs = std::filesystem;
namespace json = base::json;

namespace {
constexpr uint32_t kSchemaVersion = 1;
constexpr unsigned kRecordMode = 0600;
constexpr uintmax_t kMaxRecordBytes = 16 * 1024 * 1024;
}  // namespace

std::optional<PartialDownloads::FileId> PartialDownloads::identify(int dirfd, const char* path, int flags) {
  struct statx st {};
  if (::statx(dirfd, path, flags | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &st) != 0 || !S_ISREG(st.stx_mode))
    return std::nullopt;
  FileId id;
  id.device = ::makedev(st.stx_dev_major, st.stx_dev_minor);
  id.inode = st.stx_ino;
  if (st.stx_mask & STATX_BTIME) id.born_nanos = st.stx_btime.tv_sec * 1'000'000'000LL + st.stx_btime.tv_nsec;
  return id;
}

std::vector<fs::path> PartialDownloads::remove_unfinished() {
  std::vector<fs::path> removed;
  platform::remove_write_leftovers(file_);
  std::error_code ec;
  if (!fs::exists(file_, ec)) return removed;
  const uintmax_t size = fs::file_size(file_, ec);
  if (ec || size > kMaxRecordBytes) return removed;
  auto text = platform::read_file(file_);
  if (!text) return removed;
  auto doc = json::parse_strict(*text);
  if (!doc || !doc->is_object() || !doc->contains("files") || !(*doc)["files"].is_array()) return removed;
  for (const auto& entry : (*doc)["files"]) {
    if (!entry.is_object()) continue;
    auto path = entry.contains("path") ? json::as_string(entry["path"]) : base::fail("");
    auto device = entry.contains("device") ? json::as_u64(entry["device"]) : base::fail("");
    auto inode = entry.contains("inode") ? json::as_u64(entry["inode"]) : base::fail("");
    auto born = entry.contains("born_nanos") ? json::as_i64(entry["born_nanos"]) : base::fail("");
    if (!path || !device || !inode || !born || path->empty()) continue;
    // Only the very file the download made: a regular file (not a link) that is still that file.
    // The check and the removal act on one descriptor of its folder, so a folder of the path
    // renamed or replaced by a link in between cannot send the removal elsewhere.
    const fs::path p(*path);
    const std::string name = p.filename().string();
    if (name.empty() || name == "." || name == "..") continue;
    const int dir = ::open(p.parent_path().empty() ? "." : p.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) continue;
    auto now = identify(dir, name.c_str(), 0);
    if (now && *now == FileId{*device, *inode, *born}) {
      if (before_remove_for_test_) before_remove_for_test_(p);
      if (::unlinkat(dir, name.c_str(), 0) == 0) removed.push_back(p);
    }
    ::close(dir);
  }
  std::lock_guard lock(mutex_);
  entries_.clear();
  (void)save_locked();  // a record that cannot be emptied is read again at the next start
  return removed;
}

base::Status PartialDownloads::add(const fs::path& path, int fd) {
  if (!base::is_valid_utf8(path.string())) return base::fail("the path is not valid UTF-8");
  auto id = identify(fd, "", AT_EMPTY_PATH);
  if (!id) return base::fail(base::errno_text(errno));
  std::lock_guard lock(mutex_);
  entries_[path.string()] = *id;
  return save_locked();
}

void PartialDownloads::forget(const fs::path& path) {
  std::lock_guard lock(mutex_);
  if (entries_.erase(path.string()) > 0) (void)save_locked();
}

base::Status PartialDownloads::save_locked() const {
  json::Value files = json::Value::array();
  for (const auto& [path, id] : entries_) {
    json::Value entry = json::Value::object();
    entry["path"] = path;
    entry["device"] = id.device;
    entry["inode"] = id.inode;
    entry["born_nanos"] = id.born_nanos;
    files.push_back(std::move(entry));
  }
  json::Value doc = json::Value::object();
  doc["schema_version"] = kSchemaVersion;
  doc["files"] = std::move(files);
  std::string text;
  try {
    text = json::dump_pretty(doc);
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
  return platform::write_file_atomic(file_, text, kRecordMode);
}

}  // namespace danvelo::transfer
