#pragma once
// The transfer cache: copies of the files this computer offers, their records (persisted as
// manifest.json) and the records peers announced (memory only), with the operations that
// change them. Blocking operations (uploads, save copies) belong on the blocking pool.
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/async_pool.h"
#include "base/clock.h"
#include "base/result.h"
#include "transfer/partial_downloads.h"
#include "transfer/transfer_record.h"

namespace danvelo::transfer {

inline constexpr size_t kMaxPeerFiles = 10'000;
// What one offering device may hold in the peer map.
inline constexpr size_t kMaxPeerFilesPerDevice = 1'000;
inline constexpr size_t kMaxPeerBytesPerDevice = 1024 * 1024;

// Records and bytes (record_bytes) one device holds in the peer map.
struct PeerUsage {
  size_t records = 0;
  size_t bytes = 0;
};

// Lock order: `local_mutex` and `peer_mutex` are never held together.
struct TransferCache {
  std::filesystem::path transfers_dir;
  std::filesystem::path cache_dir;
  std::filesystem::path manifest_path;
  const base::Clock* clock = &base::system_clock();

  mutable std::shared_mutex local_mutex;
  TransferManifest local_files;  // guarded by local_mutex
  mutable std::shared_mutex peer_mutex;
  // Keyed by peer_file_key(uploader, id): a peer's record never replaces another peer's.
  std::unordered_map<std::string, TransferFileInfo> peer_files;  // guarded by peer_mutex
  std::unordered_map<std::string, PeerUsage> peer_usage;         // guarded by peer_mutex, by uploader
  // The partial files of running downloads, in transfers_dir.
  std::shared_ptr<PartialDownloads> partial_downloads;
};

// Opens the cache under the application data directory: creates transfers/cache
// ("ERR_CACHE_CREATE_DIR: {}"; folders that exist with their mode are not touched, so a
// read-only data folder opens), reads manifest.json (an unusable one is logged, moved aside to
// "manifest.json.corrupted" and counts as empty), drops records whose cached copy is gone,
// removes cached copies no record names and the partial files of downloads an earlier run left
// unfinished, and rewrites the manifest.
base::Result<std::shared_ptr<TransferCache>> load_transfer_cache(const std::filesystem::path& app_data_dir);

// Records and lookups.
base::Status save_transfer_manifest(const TransferCache& cache);
// A shared file is named by its uploader and its id together, everywhere.
std::string peer_file_key(std::string_view uploader_device_id, std::string_view file_id);
// The bytes a record is counted with against its device's share.
size_t record_bytes(const TransferFileInfo& info);
enum class PeerInsert { Inserted, StoreFull, DeviceFull };
// Replaces the uploader's record of the same id. Refused when the record is new and the map
// holds kMaxPeerFiles records (StoreFull), or when the uploader would hold more than
// kMaxPeerFilesPerDevice records or kMaxPeerBytesPerDevice bytes (DeviceFull).
PeerInsert insert_shared_file(TransferCache& cache, TransferFileInfo info);
// Every peer record of the id, whoever offered it.
void remove_shared_file(TransferCache& cache, const std::string& file_id);
// The one record of this uploader; false when there was none.
bool remove_peer_file(TransferCache& cache, const std::string& uploader_device_id, const std::string& file_id);
// The uploader's record of the id, exactly.
std::optional<TransferFileInfo> get_shared_file(const TransferCache& cache, const std::string& uploader_device_id,
                                                const std::string& file_id);
bool has_shared_file(const TransferCache& cache, const std::string& file_id);
std::vector<TransferFileInfo> list_shared_files(const TransferCache& cache);
// The cached copy of a local record; only copies inside the cache folder are served.
base::Result<std::filesystem::path> find_cached_file(const TransferCache& cache, const std::string& file_id);
std::vector<TransferFileInfo> list_cache_entries(const TransferCache& cache);
std::vector<TransferFileInfo> list_cached_transfers(const TransferCache& cache, const std::vector<std::string>& peer_ids);

// Uploads. A copy is reused only when its whole content equals the source's.
base::Result<TransferFileInfo> copy_into_cache(TransferCache& cache, const std::string& source, const std::string& uploader_id,
                                               const std::string& uploader_name);
// The records of the sources that were cached; each one that was not is logged and, with
// `failures`, named there as "{source}: {error}" unless the source does not exist or is no
// regular file (it is then only missing from the records).
std::vector<TransferFileInfo> cache_files(TransferCache& cache, const std::vector<std::string>& sources, const std::string& uploader_id,
                                          const std::string& uploader_name, std::vector<std::string>* failures = nullptr);
// cache_files on the blocking pool.
base::Task<std::vector<TransferFileInfo>> cache_files_on(base::BlockingPool& pool, std::shared_ptr<TransferCache> cache,
                                                         std::vector<std::string> sources, std::string uploader_id,
                                                         std::string uploader_name);

// Removal and clearing.
base::Status remove_cached_file(TransferCache& cache, const std::string& file_id);
base::Status clear_transfer_cache(TransferCache& cache);
base::Result<std::vector<std::string>> clear_older_cache_entries(TransferCache& cache, uint64_t threshold_millis);

// Copies out of the cache.
base::Result<std::string> save_cached_file_as(const TransferCache& cache, const std::string& file_id, const std::filesystem::path& target);
base::Result<std::string> save_cached_file_to_dir(const TransferCache& cache, const std::string& file_id,
                                                  const std::filesystem::path& folder);

}  // namespace danvelo::transfer
