#pragma once
// Names of offered files: the name shown, the safe name used in the cache, free names in a
// target folder, and whether a path lies inside a folder.
#include <filesystem>
#include <string>
#include <string_view>

namespace danvelo::transfer {

inline constexpr std::string_view kUnnamedFile = "unnamed_file";
inline constexpr size_t kSafeNameMaxBytes = 200;

// The file name of `source` (with its extension) as it is, or "unnamed_file" when it has none
// or it is not valid UTF-8.
std::string display_file_name(std::string_view source);

// The file name with control characters (C0 and C1), bidirectional overrides and isolates and
// "*/:<>?\| replaced by "_", full stops and then white space stripped from both ends, cut to
// 200 bytes on a character boundary; "unnamed_file" when nothing is left.
std::string safe_file_name(std::string_view source);

// `folder / name` when that does not exist, else the first free "stem (n).ext" (or "stem (n)").
std::filesystem::path unique_target_path(const std::filesystem::path& folder, std::string_view name);

// True when `path`, with "." and ".." resolved, lies strictly below `folder` (compared
// component by component, both made absolute first).
bool path_is_inside(const std::filesystem::path& folder, const std::filesystem::path& path);

}  // namespace danvelo::transfer
