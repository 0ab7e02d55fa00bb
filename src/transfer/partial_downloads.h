#pragma once
// The partial files that downloads are writing, kept in "partial_downloads.json" beside the
// manifest from the moment each is made until it is renamed or removed, so that the next start
// removes those an interrupted run left. An entry names the file, its device, inode and (where
// the file system keeps one) its creation time: only a file that is still the one the download
// made is ever removed.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace danvelo::transfer {

inline constexpr const char* kPartialDownloadsFile = "partial_downloads.json";

class PartialDownloads {
 public:
  explicit PartialDownloads(std::filesystem::path file) : file_(std::move(file)) {}

  // At start: removes the files the record names that are still those files, and empties the
  // record. Returns the paths removed. An unreadable record removes nothing.
  std::vector<std::filesystem::path> remove_unfinished();

  // The download made `path`, open as `fd`. A failed write of the record is returned; the entry
  // is kept in memory then.
  base::Status add(const std::filesystem::path& path, int fd);
  // The partial file was renamed into place or removed.
  void forget(const std::filesystem::path& path);

  const std::filesystem::path& file() const { return file_; }

  // Test hook: runs between the check of a leftover and its removal.
  void set_before_remove_for_test(std::function<void(const std::filesystem::path&)> hook) { before_remove_for_test_ = std::move(hook); }

 private:
  struct FileId {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t born_nanos = 0;  // 0 when the file system keeps no creation time

    bool operator==(const FileId&) const = default;
  };
  static std::optional<FileId> identify(int dirfd, const char* path, int flags);
  base::Status save_locked() const;

  std::filesystem::path file_;
  std::mutex mutex_;
  std::map<std::string, FileId> entries_;  // guarded by mutex_, by path
  std::function<void(const std::filesystem::path&)> before_remove_for_test_;
};

}  // namespace danvelo::transfer
