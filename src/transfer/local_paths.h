#pragma once
// The local desktop side of file sharing: the file dialogs, showing a file in the file
// manager, the default download folder and path inspection. None of it touches the cache.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace danvelo::transfer {

// Dialog titles in the interface language (English when `english`, else Chinese).
std::string pick_files_title(bool english);
std::string pick_folder_title(bool english);
std::string save_as_title(bool english);

// The chosen files in the dialog's order; empty when cancelled.
std::vector<std::string> pick_transfer_files_body(bool english);
// The chosen folder; none when cancelled.
std::optional<std::string> pick_download_directory_body(bool english);
// The chosen target for a download named `file_name`; none when cancelled.
std::optional<std::string> ask_save_location(bool english, const std::string& file_name);

// "FILE_NOT_FOUND" for a path without readable metadata; "ERR_TRANSFER_OPEN_EXPLORER: {}"
// when the file manager cannot be reached.
base::Status show_file_in_folder_body(const std::string& path);

// The XDG download folder, else $HOME/Downloads, else $HOME.
std::filesystem::path default_downloads_dir();
std::string get_default_downloads_dir_body();

struct InspectedPath {
  std::string path;
  uint64_t size = 0;
  bool is_file = false;
  bool operator==(const InspectedPath&) const = default;
};
base::json::Value to_json(const InspectedPath& p);

std::optional<InspectedPath> inspect_path(const std::string& path);
std::vector<InspectedPath> inspect_transfer_paths_body(const std::vector<std::string>& paths);

}  // namespace danvelo::transfer
