#pragma once
// File helpers: files written whole, created new, listed with their modification times.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace danvelo::platform {

// Writes `bytes` to a temporary file in the same folder, flushes it to disk and renames it
// over `path`, so readers see the old or the new content, never a part. Mode applies to new files.
base::Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

// Creates `path` (failing when it exists), writes `bytes` and flushes them to disk.
base::Status create_new_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600);

// The whole file; errors are the system's text form.
base::Result<std::string> read_file(const std::filesystem::path& path);

// The value of a file holding one JSON boolean (white space around it allowed); nothing when the
// file is missing or unreadable, or holds anything else.
std::optional<bool> read_bool_file(const std::filesystem::path& path);

struct DirEntry {
  std::filesystem::path path;
  std::string name;
  bool regular = false;
  std::filesystem::file_time_type modified{};
};

// Entries of a folder in listing order; entries that cannot be read are skipped.
base::Result<std::vector<DirEntry>> list_dir(const std::filesystem::path& dir);

}  // namespace danvelo::platform
