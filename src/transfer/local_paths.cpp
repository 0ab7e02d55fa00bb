#include "transfer/local_paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/unicode.h"
#include "platform/file_dialogs.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace danvelo::transfer {
namespace fs = std::filesystem;
namespace {

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool is_folder(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> absolute_env(std::string_view name) {
  auto v = platform::env().var(name);
  if (!v || v->empty() || (*v)[0] != '/' || has_nul(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> home_dir() {
  if (auto home = absolute_env("HOME")) return home;
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir && found->pw_dir[0] == '/')
    return std::string(found->pw_dir);
  return std::nullopt;
}

// XDG_DOWNLOAD_DIR from user-dirs.dirs: "$HOME/…" or an absolute path in double quotes.
std::optional<fs::path> xdg_download_dir(const std::string& home) {
  fs::path config = absolute_env("XDG_CONFIG_HOME").value_or(home + "/.config");
  auto text = platform::read_file(config / "user-dirs.dirs");
  if (!text) return std::nullopt;
  std::optional<fs::path> found;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + start, end - start);
    start = end + 1;
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=\"";
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    std::string value;
    bool closed = false;
    for (size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      if (c == '\\' && i + 1 < line.size()) {
        value += line[++i];
      } else if (c == '"') {
        closed = true;
        break;
      } else {
        value += c;
      }
    }
    if (!closed || has_nul(value)) continue;
    if (value == "$HOME" || value.starts_with("$HOME/")) found = fs::path(home + value.substr(5));
    else if (value.starts_with('/')) found = fs::path(value);
  }
  return found;
}

}  // namespace

std::string pick_files_title(bool english) { return english ? "Select files to upload and share" : "选择要上传并共享的文件"; }
std::string pick_folder_title(bool english) { return english ? "Select download folder" : "选择文件下载保存目录"; }
std::string save_as_title(bool english) { return english ? "Save as" : "另存为"; }

std::vector<std::string> pick_transfer_files_body(bool english) {
  auto chosen = platform::file_dialogs()->open_files(pick_files_title(english));
  std::vector<std::string> out;
  if (!chosen) return out;
  for (const auto& p : *chosen) out.push_back(base::utf8_lossy(p));
  return out;
}

std::optional<std::string> pick_download_directory_body(bool english) {
  auto chosen = platform::file_dialogs()->pick_folder(pick_folder_title(english));
  if (!chosen) return std::nullopt;
  return base::utf8_lossy(*chosen);
}

std::optional<std::string> ask_save_location(bool english, const std::string& file_name) {
  auto chosen = platform::file_dialogs()->save_file(save_as_title(english), file_name);
  if (!chosen) return std::nullopt;
  return base::utf8_lossy(*chosen);
}

base::Status show_file_in_folder_body(const std::string& path) {
  struct stat st;
  if (path.empty() || has_nul(path) || ::stat(path.c_str(), &st) != 0) return base::fail("FILE_NOT_FOUND");
  std::error_code ec;
  fs::path item = fs::absolute(path, ec).lexically_normal();
  if (ec) return base::fail("FILE_NOT_FOUND");
  if (auto r = platform::folders().show_in_file_manager(item); !r) return base::fail("ERR_TRANSFER_OPEN_EXPLORER: " + r.error());
  return {};
}

fs::path default_downloads_dir() {
  auto home = home_dir();
  if (!home) return fs::path("/");
  if (auto xdg = xdg_download_dir(*home); xdg && is_folder(*xdg)) return *xdg;
  fs::path downloads = fs::path(*home) / "Downloads";
  if (is_folder(downloads)) return downloads;
  return fs::path(*home);
}

std::string get_default_downloads_dir_body() { return base::utf8_lossy(default_downloads_dir().string()); }

base::json::Value to_json(const InspectedPath& p) {
  base::json::Value v = base::json::Value::object();
  v["path"] = p.path;
  v["size"] = p.size;
  v["is_file"] = p.is_file;
  return v;
}

std::optional<InspectedPath> inspect_path(const std::string& path) {
  struct stat st;
  if (path.empty() || has_nul(path) || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Links are followed, so the entry is a file unless it is a folder.
  return InspectedPath{path, static_cast<uint64_t>(st.st_size), !S_ISDIR(st.st_mode)};
}

std::vector<InspectedPath> inspect_transfer_paths_body(const std::vector<std::string>& paths) {
  std::vector<InspectedPath> out;
  for (const auto& p : paths)
    if (auto entry = inspect_path(p)) out.push_back(std::move(*entry));
  return out;
}

}  // namespace danvelo::transfer
