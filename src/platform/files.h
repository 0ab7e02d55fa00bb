#pragma once
// File helpers: files written whole, created new, listed with their modification times.
#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace danvelo::platform {

// Writes `bytes` to a temporary file in the same folder, flushes it to disk and renames it
// over `path`, so readers see the old or the new content, never a part. The file has `mode`
// afterwards (less the umask), also when it replaced a file of another mode.
base::Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600);

// Whether write_file_atomic of `bytes` bytes to `path` can succeed now: writes that many bytes to
// a temporary file of its naming beside `path`, flushes and removes it. The error is the
// system's text form.
base::Status check_atomic_write_room(const std::filesystem::path& path, size_t bytes);

// Removes the temporary files that write_file_atomic of `path` left when the program ended during
// the write ("{name}.tmp-" and 8 hexadecimal digits, regular files beside it); nothing else.
// Returns how many were removed; a file that cannot be removed stays.
size_t remove_write_leftovers(const std::filesystem::path& path);

// Moves a damaged file out of the way, never over an earlier one: to "{path}.{tag}-{millis}", with
// "-{n}" added when that name is taken. Returns the new path; the system's text form when the
// rename failed (the file then stays where it was).
base::Result<std::filesystem::path> set_aside(const std::filesystem::path& path, std::string_view tag, uint64_t millis);

// Creates `path` (failing when it exists), writes `bytes` and flushes them to disk.
base::Status create_new_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600);

// Makes `dir` the user's alone: its missing folders are created with mode 0700, an existing `dir`
// loses its group and other permissions, and so do the regular files directly in it (an older
// version left them readable). Fails when `dir` cannot be created or tightened; a file that cannot
// be tightened is left as it is.
base::Status make_private_dir(const std::filesystem::path& dir);

// The whole file; errors are the system's text form.
base::Result<std::string> read_file(const std::filesystem::path& path);

// The value of a file holding one JSON boolean (white space around it allowed); nothing when the
// file is missing or unreadable, or holds anything else.
std::optional<bool> read_bool_file(const std::filesystem::path& path);

// Stores a user's on/off setting in its file (written whole, private). The less safe value is
// stored before it takes effect, so a failed write changes nothing: "ERR_SETTING_NOT_SAVED: ...".
// The safe value takes effect at once (`apply`) and holds for this run when it cannot be stored:
// "ERR_SETTING_UNTIL_RESTART: ...". Both texts name the file and the system's reason. Without a
// file (`path` empty) the value is applied only.
base::Status store_switch(const std::filesystem::path& path, bool value, bool safe_value, const std::function<void()>& apply);

struct DirEntry {
  std::filesystem::path path;
  std::string name;
  bool regular = false;
  std::filesystem::file_time_type modified{};
};

// Entries of a folder in listing order; entries that cannot be read are skipped.
base::Result<std::vector<DirEntry>> list_dir(const std::filesystem::path& dir);

}  // namespace danvelo::platform
