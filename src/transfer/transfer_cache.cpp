#include "transfer/transfer_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/unicode.h"
#include "diagnostics/log.h"
#include "platform/file_copy.h"
#include "platform/files.h"
#include "transfer/file_hash.h"
#include "transfer/file_names.h"
#include "runtime/language.h"

namespace danvelo::transfer {
namespace fs = std::filesystem;
namespace json = base::json;
namespace {

constexpr unsigned kCachedCopyMode = 0600;
constexpr unsigned kSavedCopyMode = 0644;
// The folders and the manifest name what this user shares: theirs alone.
constexpr unsigned kPrivateDirMode = 0700;
constexpr unsigned kManifestMode = 0600;

void log(std::string message) { diagnostics::log_line("transfer", std::move(message)); }

bool metadata_readable(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// A cached copy that may be used: inside the cache folder and readable.
bool usable_copy(const TransferCache& cache, const std::string& path) {
  return !path.empty() && !has_nul(path) && path_is_inside(cache.cache_dir, path) && metadata_readable(path);
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool same_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

constexpr std::string_view kNotRegular = "源文件不存在或非普通文件: ";
std::string not_regular(std::string_view source) { return fmt::format("{}{}", kNotRegular, source); }

std::vector<TransferFileInfo> newest_first(std::vector<TransferFileInfo> records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const TransferFileInfo& a, const TransferFileInfo& b) { return a.created_at_millis > b.created_at_millis; });
  return records;
}

bool peer_id_matches(std::string_view uploader, std::string_view id) {
  if (uploader.empty()) return true;
  if (base::ascii_lower(uploader) == base::ascii_lower(id)) return true;
  return uploader.starts_with(id) || id.starts_with(uploader);
}

// The whole-content digest of a local record's cached copy: the stored one, else computed now
// and stored beside the record.
std::optional<std::string> cached_content_hash(TransferCache& cache, const std::string& id, const std::string& path, bool& stored) {
  {
    std::shared_lock lock(cache.local_mutex);
    auto it = cache.local_files.content_hashes.find(id);
    if (it != cache.local_files.content_hashes.end()) return it->second;
  }
  auto digest = content_hash_file(path);
  if (!digest) return std::nullopt;
  std::unique_lock lock(cache.local_mutex);
  auto rec = cache.local_files.files.find(id);
  if (rec != cache.local_files.files.end() && rec->second.cache_path == path) {
    cache.local_files.content_hashes[id] = *digest;
    stored = true;
  }
  return *digest;
}

// Removes the regular files of the cache folder that no record names: copies whose record was
// lost (an unusable manifest, a crash between copy and save) are this program's own.
void remove_unnamed_copies(const TransferCache& cache, const std::vector<fs::path>& named) {
  std::set<std::pair<dev_t, ino_t>> kept;
  for (const auto& p : named) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) kept.emplace(st.st_dev, st.st_ino);
  }
  std::error_code ec;
  for (fs::directory_iterator it(cache.cache_dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || kept.contains({st.st_dev, st.st_ino})) continue;
    std::error_code ec2;
    if (fs::remove(it->path(), ec2)) log(runtime::in_run_language("已删除无记录的缓存文件: {}", "Removed a cached file no record names: {}", it->path().string()));
  }
}

}  // namespace

base::Result<std::shared_ptr<TransferCache>> load_transfer_cache(const fs::path& app_data_dir) {
  auto cache = std::make_shared<TransferCache>();
  cache->transfers_dir = app_data_dir / "transfers";
  cache->cache_dir = cache->transfers_dir / "cache";
  cache->manifest_path = cache->transfers_dir / "manifest.json";
  std::error_code ec;
  fs::create_directories(cache->cache_dir, ec);
  if (ec) return base::fail("ERR_CACHE_CREATE_DIR: " + base::os_error_text(ec.message(), ec.value()));
  // Changed only when it differs, so that a private folder on a read-only disk is no error.
  for (const fs::path* dir : {&cache->transfers_dir, &cache->cache_dir}) {
    struct stat st {};
    if (::stat(dir->c_str(), &st) != 0) return base::fail("ERR_CACHE_CREATE_DIR: " + base::errno_text(errno));
    if ((st.st_mode & 07777) != kPrivateDirMode && ::chmod(dir->c_str(), kPrivateDirMode) != 0)
      return base::fail("ERR_CACHE_CREATE_DIR: " + base::errno_text(errno));
  }
  platform::remove_write_leftovers(cache->manifest_path);
  cache->partial_downloads = std::make_shared<PartialDownloads>(cache->transfers_dir / kPartialDownloadsFile);
  for (const auto& path : cache->partial_downloads->remove_unfinished())
    log(runtime::in_run_language("已删除上次未完成下载的临时文件: {}", "Removed the partial file of an unfinished download: {}", path.string()));
  if (metadata_readable(cache->manifest_path)) {
    auto text = platform::read_file(cache->manifest_path);
    auto manifest = text ? parse_transfer_manifest(*text) : std::unexpected(text.error());
    if (manifest) {
      cache->local_files = std::move(*manifest);
    } else {
      // Kept for a look by hand; the shared-file list starts empty.
      fs::path aside = cache->manifest_path;
      aside += ".corrupted";
      std::error_code ignored;
      fs::rename(cache->manifest_path, aside, ignored);
      log(runtime::in_run_language("manifest.json 无法读取，已移至 {} 并以空的共享文件列表启动: {}",
                                  "manifest.json could not be read; moved to {}, starting with no shared files: {}",
                                  aside.filename().string(), manifest.error()));
    }
  }
  std::string text;
  std::vector<fs::path> named;
  {
    std::unique_lock lock(cache->local_mutex);
    auto& m = cache->local_files;
    for (auto it = m.files.begin(); it != m.files.end();) {
      if (has_nul(it->second.cache_path) || !metadata_readable(it->second.cache_path)) {
        m.content_hashes.erase(it->first);
        it = m.files.erase(it);
      } else {
        named.emplace_back(it->second.cache_path);
        ++it;
      }
    }
    text = json::dump_compact(manifest_json(m));
  }
  remove_unnamed_copies(*cache, named);
  (void)platform::write_file_atomic(cache->manifest_path, text, kManifestMode);
  return cache;
}

base::Status save_transfer_manifest(const TransferCache& cache) {
  std::shared_lock lock(cache.local_mutex);
  std::string text;
  try {
    text = json::dump_pretty(manifest_json(cache.local_files));
  } catch (const std::exception& e) {
    return base::fail(fmt::format("序列化 manifest 失败: {}", e.what()));
  }
  // Written whole (temporary file, flush, rename) while the read lock keeps the map still.
  if (auto st = platform::write_file_atomic(cache.manifest_path, text, kManifestMode); !st) return base::fail(fmt::format("写入 manifest.json 失败: {}", st.error()));
  return {};
}

std::string peer_file_key(std::string_view uploader_device_id, std::string_view file_id) {
  std::string key(uploader_device_id);
  key.push_back('\n');
  key.append(file_id);
  return key;
}

size_t record_bytes(const TransferFileInfo& info) {
  constexpr size_t kFixed = 64;  // the numbers, the flag and the map's own share
  return kFixed + info.file_id.size() + info.file_name.size() + info.fast_hash.size() + info.cache_path.size() +
         info.source_path.size() + info.uploader_device_id.size() + info.uploader_device_name.size();
}

namespace {

// Peer-map changes keep each device's usage; the caller holds the write lock of peer_mutex.
void count_peer_record(TransferCache& cache, const TransferFileInfo& info, bool added) {
  const size_t bytes = record_bytes(info);
  if (added) {
    auto& usage = cache.peer_usage[info.uploader_device_id];
    ++usage.records;
    usage.bytes += bytes;
    return;
  }
  auto it = cache.peer_usage.find(info.uploader_device_id);
  if (it == cache.peer_usage.end()) return;
  it->second.records -= std::min(it->second.records, size_t{1});
  it->second.bytes -= std::min(it->second.bytes, bytes);
  if (it->second.records == 0) cache.peer_usage.erase(it);
}

std::unordered_map<std::string, TransferFileInfo>::iterator erase_peer_record(TransferCache& cache,
                                                                              std::unordered_map<std::string, TransferFileInfo>::iterator it) {
  count_peer_record(cache, it->second, false);
  return cache.peer_files.erase(it);
}

}  // namespace

PeerInsert insert_shared_file(TransferCache& cache, TransferFileInfo info) {
  std::unique_lock lock(cache.peer_mutex);
  std::string key = peer_file_key(info.uploader_device_id, info.file_id);
  auto it = cache.peer_files.find(key);
  const PeerUsage usage = [&] {
    auto u = cache.peer_usage.find(info.uploader_device_id);
    return u == cache.peer_usage.end() ? PeerUsage{} : u->second;
  }();
  const size_t replaced_bytes = it == cache.peer_files.end() ? 0 : record_bytes(it->second);
  if (it == cache.peer_files.end()) {
    if (cache.peer_files.size() >= kMaxPeerFiles) return PeerInsert::StoreFull;
    if (usage.records >= kMaxPeerFilesPerDevice) return PeerInsert::DeviceFull;
  }
  if (usage.bytes - std::min(usage.bytes, replaced_bytes) + record_bytes(info) > kMaxPeerBytesPerDevice) return PeerInsert::DeviceFull;
  if (it != cache.peer_files.end()) erase_peer_record(cache, it);
  count_peer_record(cache, info, true);
  cache.peer_files.insert_or_assign(std::move(key), std::move(info));
  return PeerInsert::Inserted;
}

void remove_shared_file(TransferCache& cache, const std::string& file_id) {
  std::unique_lock lock(cache.peer_mutex);
  for (auto it = cache.peer_files.begin(); it != cache.peer_files.end();)
    it = it->second.file_id == file_id ? erase_peer_record(cache, it) : std::next(it);
}

bool remove_peer_file(TransferCache& cache, const std::string& uploader_device_id, const std::string& file_id) {
  std::unique_lock lock(cache.peer_mutex);
  auto it = cache.peer_files.find(peer_file_key(uploader_device_id, file_id));
  if (it == cache.peer_files.end()) return false;
  erase_peer_record(cache, it);
  return true;
}

std::optional<TransferFileInfo> get_shared_file(const TransferCache& cache, const std::string& uploader_device_id,
                                                const std::string& file_id) {
  std::shared_lock lock(cache.peer_mutex);
  auto it = cache.peer_files.find(peer_file_key(uploader_device_id, file_id));
  if (it == cache.peer_files.end()) return std::nullopt;
  return it->second;
}

bool has_shared_file(const TransferCache& cache, const std::string& file_id) {
  std::shared_lock lock(cache.local_mutex);
  return cache.local_files.files.contains(file_id);
}

std::vector<TransferFileInfo> list_shared_files(const TransferCache& cache) {
  std::shared_lock lock(cache.local_mutex);
  std::vector<TransferFileInfo> out;
  out.reserve(cache.local_files.files.size());
  for (const auto& [id, info] : cache.local_files.files) out.push_back(info);
  return out;
}

base::Result<fs::path> find_cached_file(const TransferCache& cache, const std::string& file_id) {
  std::string path;
  {
    std::shared_lock lock(cache.local_mutex);
    auto it = cache.local_files.files.find(file_id);
    if (it == cache.local_files.files.end()) return base::fail(fmt::format("未在本地缓存中找到文件: {}", file_id));
    path = it->second.cache_path;
  }
  if (!usable_copy(cache, path)) return base::fail(fmt::format("本地缓存文件已丢失: {}", path));
  return fs::path(path);
}

std::vector<TransferFileInfo> list_cache_entries(const TransferCache& cache) {
  std::vector<TransferFileInfo> out = list_shared_files(cache);
  std::unordered_map<std::string, bool> seen;
  for (const auto& r : out) seen.emplace(r.file_id, true);
  {
    std::shared_lock lock(cache.peer_mutex);
    for (const auto& [id, info] : cache.peer_files)
      if (!seen.contains(info.file_id)) out.push_back(info);
  }
  return newest_first(std::move(out));
}

std::vector<TransferFileInfo> list_cached_transfers(const TransferCache& cache, const std::vector<std::string>& peer_ids) {
  std::vector<TransferFileInfo> out = list_shared_files(cache);
  std::unordered_map<std::string, bool> seen;
  for (const auto& r : out) seen.emplace(r.file_id, true);
  if (!peer_ids.empty()) {
    std::shared_lock lock(cache.peer_mutex);
    for (const auto& [id, info] : cache.peer_files) {
      if (seen.contains(info.file_id)) continue;
      bool match = std::any_of(peer_ids.begin(), peer_ids.end(), [&](const std::string& p) { return peer_id_matches(info.uploader_device_id, p); });
      if (match) out.push_back(info);
    }
  }
  return newest_first(std::move(out));
}

base::Result<TransferFileInfo> copy_into_cache(TransferCache& cache, const std::string& source, const std::string& uploader_id,
                                               const std::string& uploader_name) {
  // 1. Only regular files, opened without waiting (a FIFO or device never blocks here).
  struct stat before;
  if (has_nul(source) || ::stat(source.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return base::fail(not_regular(source));
  Fd in{::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (in.fd < 0) return base::fail("ERR_HASH_OPEN: " + base::errno_text(errno));
  if (::fstat(in.fd, &before) != 0) return base::fail(fmt::format("无法读取源文件属性: {}", base::errno_text(errno)));
  if (!S_ISREG(before.st_mode)) return base::fail(not_regular(source));
  const uint64_t size = static_cast<uint64_t>(before.st_size);

  // 2., 3.
  std::string file_name = display_file_name(source);
  std::string safe_name = safe_file_name(source);
  auto fast_hash = fast_hash_fd(in.fd);
  if (!fast_hash) return std::unexpected(fast_hash.error());

  // 4. Reuse: equal size and fast hash pick the candidates, equal whole content decides.
  std::vector<TransferFileInfo> candidates;
  {
    std::shared_lock lock(cache.local_mutex);
    for (const auto& [id, info] : cache.local_files.files)
      if (info.file_size == size && info.fast_hash == *fast_hash) candidates.push_back(info);
  }
  std::optional<std::string> content_hash;
  bool stored_hashes = false;
  for (const auto& candidate : candidates) {
    if (!usable_copy(cache, candidate.cache_path)) continue;
    struct stat copy_state;
    if (::stat(candidate.cache_path.c_str(), &copy_state) != 0 || static_cast<uint64_t>(copy_state.st_size) != size) continue;
    if (!content_hash) {
      auto digest = content_hash_fd(in.fd);
      if (!digest) return base::fail("ERR_HASH_READ_CONTENT: " + digest.error());
      content_hash = std::move(*digest);
    }
    auto existing = cached_content_hash(cache, candidate.file_id, candidate.cache_path, stored_hashes);
    if (!existing || *existing != *content_hash) continue;
    if (stored_hashes) (void)save_transfer_manifest(cache);
    log(runtime::in_run_language("⚡ [秒传命中] 文件 {} 与已有条目 {} 指纹一致，无需重复拷贝", "⚡ [instant] File {} matches entry {}: no copy needed", safe_name, candidate.file_id));
    TransferFileInfo reused = candidate;
    reused.is_instant = true;
    reused.source_path = source;
    return reused;
  }
  if (stored_hashes) (void)save_transfer_manifest(cache);

  // 5. A new copy. Its whole-content digest is stored when it was needed above, else taken
  // the first time a later upload matches its fast hash.
  auto id = new_file_id();
  if (!id) return base::fail(fmt::format("复制文件到安全缓存失败: {}", id.error()));
  fs::path cache_path = cache.cache_dir / fmt::format("{}_{}", id->substr(0, 8), safe_name);
  log(runtime::in_run_language("正在将源文件复制到安全缓存: {} -> {}", "Copying the source file into the cache: {} -> {}", source, cache_path.string()));
  if (auto copied = platform::copy_fd_to_file(in.fd, cache_path, kCachedCopyMode); !copied)
    return base::fail(fmt::format("复制文件到安全缓存失败: {}", copied.error()));
  // A source that changed on the way: the copy is what counts, so its fingerprint is taken from it.
  struct stat after;
  if (::fstat(in.fd, &after) != 0 || !same_state(before, after)) {
    content_hash.reset();
    Fd copy{::open(cache_path.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat copy_state;
    auto copy_fast = copy.fd >= 0 && ::fstat(copy.fd, &copy_state) == 0 ? fast_hash_fd(copy.fd) : base::fail("ERR_HASH_OPEN: " + base::errno_text(errno));
    if (!copy_fast) {
      std::error_code ec;
      fs::remove(cache_path, ec);
      return std::unexpected(copy_fast.error());
    }
    fast_hash = std::move(copy_fast);
    before.st_size = copy_state.st_size;
  }

  // 6., 7.
  TransferFileInfo info;
  info.file_id = *id;
  info.file_name = std::move(file_name);
  info.file_size = static_cast<uint64_t>(before.st_size);
  info.fast_hash = std::move(*fast_hash);
  info.created_at_millis = cache.clock->unix_millis();
  info.is_instant = false;
  info.cache_path = cache_path.string();
  info.source_path = source;
  info.uploader_device_id = uploader_id;
  info.uploader_device_name = uploader_name;
  {
    std::unique_lock lock(cache.local_mutex);
    cache.local_files.files.insert_or_assign(info.file_id, info);
    if (content_hash) cache.local_files.content_hashes.insert_or_assign(info.file_id, *content_hash);
  }
  if (auto st = save_transfer_manifest(cache); !st) {
    // Not listed where the next start looks: the upload fails whole and leaves nothing behind.
    {
      std::unique_lock lock(cache.local_mutex);
      cache.local_files.files.erase(info.file_id);
      cache.local_files.content_hashes.erase(info.file_id);
    }
    std::error_code ec;
    fs::remove(cache_path, ec);
    return std::unexpected(st.error());
  }
  return info;
}

std::vector<TransferFileInfo> cache_files(TransferCache& cache, const std::vector<std::string>& sources, const std::string& uploader_id,
                                          const std::string& uploader_name, std::vector<std::string>* failures) {
  std::vector<TransferFileInfo> out;
  for (const auto& source : sources) {
    auto r = copy_into_cache(cache, source, uploader_id, uploader_name);
    if (!r) {
      log(runtime::in_run_language("跳过无效或失败文件 {}: {}", "Skipped a file that could not be shared {}: {}", source, r.error()));
      // A source that is gone is missing from the records; any other failure is named.
      if (failures && !r.error().starts_with(kNotRegular)) failures->push_back(fmt::format("{}: {}", source, r.error()));
      continue;
    }
    out.push_back(std::move(*r));
  }
  return out;
}

base::Task<std::vector<TransferFileInfo>> cache_files_on(base::BlockingPool& pool, std::shared_ptr<TransferCache> cache,
                                                         std::vector<std::string> sources, std::string uploader_id,
                                                         std::string uploader_name) {
  struct Job {
    std::shared_ptr<TransferCache> cache;
    std::vector<std::string> sources;
    std::string uploader_id, uploader_name;
  };
  // Not a coroutine itself: the job is built here and handed whole to the pool's task.
  auto job = std::make_shared<Job>(Job{std::move(cache), std::move(sources), std::move(uploader_id), std::move(uploader_name)});
  return pool.run([job] { return cache_files(*job->cache, job->sources, job->uploader_id, job->uploader_name); });
}

base::Status remove_cached_file(TransferCache& cache, const std::string& file_id) {
  std::optional<TransferFileInfo> removed;
  {
    std::unique_lock lock(cache.local_mutex);
    auto it = cache.local_files.files.find(file_id);
    if (it != cache.local_files.files.end()) {
      removed = std::move(it->second);
      cache.local_files.files.erase(it);
      cache.local_files.content_hashes.erase(file_id);
    }
  }
  remove_shared_file(cache, file_id);
  if (!removed) return {};
  const std::string& path = removed->cache_path;
  if (usable_copy(cache, path)) {
    if (::unlink(path.c_str()) != 0) {
      log(runtime::in_run_language("删除缓存物理文件失败: {}, 错误: {}", "Could not remove the cached file: {}, error: {}", path, base::errno_text(errno)));
    } else {
      log(runtime::in_run_language("已安全删除缓存物理文件: {}", "Removed the cached file: {}", path));
    }
  }
  return save_transfer_manifest(cache);
}

base::Status clear_transfer_cache(TransferCache& cache) {
  {
    std::unique_lock lock(cache.local_mutex);
    cache.local_files.files.clear();
    cache.local_files.content_hashes.clear();
  }
  {
    std::unique_lock lock(cache.peer_mutex);
    cache.peer_files.clear();
    cache.peer_usage.clear();
  }
  if (auto entries = platform::list_dir(cache.cache_dir)) {
    for (const auto& e : *entries)
      if (e.regular) ::unlink(e.path.c_str());
  }
  if (auto st = save_transfer_manifest(cache); !st) return st;
  log(runtime::language_is_english() ? "Cleared every cached transfer file" : "已清空所有传输缓存文件");
  return {};
}

base::Result<std::vector<std::string>> clear_older_cache_entries(TransferCache& cache, uint64_t threshold_millis) {
  std::vector<std::string> removed;
  {
    std::unique_lock lock(cache.local_mutex);
    auto& m = cache.local_files;
    for (auto it = m.files.begin(); it != m.files.end();) {
      if (it->second.created_at_millis >= threshold_millis) {
        ++it;
        continue;
      }
      if (usable_copy(cache, it->second.cache_path)) ::unlink(it->second.cache_path.c_str());
      removed.push_back(it->first);
      m.content_hashes.erase(it->first);
      it = m.files.erase(it);
    }
  }
  {
    std::unique_lock lock(cache.peer_mutex);
    for (auto it = cache.peer_files.begin(); it != cache.peer_files.end();) {
      if (it->second.created_at_millis < threshold_millis) {
        removed.push_back(it->second.file_id);
        it = erase_peer_record(cache, it);
      } else {
        ++it;
      }
    }
  }
  if (!removed.empty())
    if (auto st = save_transfer_manifest(cache); !st) return std::unexpected(st.error());
  log(runtime::in_run_language("已按时间阈值清理 {} 个历史传输文件", "Cleared {} transfer files older than the limit", removed.size()));
  return removed;
}

namespace {

base::Result<fs::path> cached_copy_for_save(const TransferCache& cache, const std::string& file_id) {
  std::string path;
  {
    std::shared_lock lock(cache.local_mutex);
    auto it = cache.local_files.files.find(file_id);
    if (it == cache.local_files.files.end()) return base::fail(fmt::format("未在本地缓存中找到文件: {}", file_id));
    path = it->second.cache_path;
  }
  if (!usable_copy(cache, path)) return base::fail(fmt::format("缓存文件在磁盘上已不存在: {}", path));
  return fs::path(path);
}

std::string record_name(const TransferCache& cache, const std::string& file_id) {
  std::shared_lock lock(cache.local_mutex);
  auto it = cache.local_files.files.find(file_id);
  return it == cache.local_files.files.end() ? std::string(kUnnamedFile) : it->second.file_name;
}

}  // namespace

base::Result<std::string> save_cached_file_as(const TransferCache& cache, const std::string& file_id, const fs::path& target) {
  auto copy = cached_copy_for_save(cache, file_id);
  if (!copy) return std::unexpected(copy.error());
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (auto st = platform::copy_file_to(*copy, target, kSavedCopyMode); !st) return base::fail(fmt::format("另存为文件失败: {}", st.error()));
  return target.string();
}

base::Result<std::string> save_cached_file_to_dir(const TransferCache& cache, const std::string& file_id, const fs::path& folder) {
  auto copy = cached_copy_for_save(cache, file_id);
  if (!copy) return std::unexpected(copy.error());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return base::fail(fmt::format("创建目标保存目录失败: {}", base::os_error_text(ec.message(), ec.value())));
  fs::path target = unique_target_path(folder, record_name(cache, file_id));
  if (auto st = platform::copy_file_to(*copy, target, kSavedCopyMode); !st) return base::fail(fmt::format("保存文件到目标路径失败: {}", st.error()));
  log(runtime::in_run_language("文件已成功下载保存到: {}", "File downloaded and saved to: {}", target.string()));
  return target.string();
}

}  // namespace danvelo::transfer
