#include "transfer/file_names.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/unicode.h"

namespace danvelo::transfer {
namespace fs = std::filesystem;
namespace {

bool replaced(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return true;
  if ((cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069)) return true;
  switch (cp) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
      return true;
    default:
      return false;
  }
}

std::string_view strip(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return base::trim_unicode_whitespace(s);
}

// Taken when anything stands there, a dangling link included.
bool name_taken(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// One plain component: no separator, no NUL, not "." or "..".
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The last component of a path text, "" when it has none (a root, or a trailing slash).
std::string_view last_component(std::string_view source) {
  fs::path p{std::string(source)};
  auto name = p.filename().native();
  if (name.empty() || name == "." || name == "..") return {};
  return source.substr(source.size() - name.size());
}

}  // namespace

std::string display_file_name(std::string_view source) {
  std::string_view name = last_component(source);
  if (name.empty() || !base::is_valid_utf8(name)) return std::string(kUnnamedFile);
  return std::string(name);
}

std::string safe_file_name(std::string_view source) {
  std::string_view name = last_component(source);
  if (name.empty() || !base::is_valid_utf8(name)) return std::string(kUnnamedFile);
  std::string clean;
  for (size_t pos = 0; pos < name.size();) {
    char32_t cp = base::decode_utf8_at(name, pos);
    if (replaced(cp)) clean += '_';
    else base::append_utf8(clean, cp);
  }
  std::string out(strip(clean));
  out = std::string(strip(base::truncate_utf8(out, kSafeNameMaxBytes)));
  if (out.empty()) return std::string(kUnnamedFile);
  return out;
}

fs::path unique_target_path(const fs::path& folder, std::string_view given) {
  // A name that would leave the folder is reduced to its safe form.
  std::string reduced = is_plain_name(given) ? std::string(given) : safe_file_name(given);
  std::string_view name = reduced;
  fs::path first = folder / std::string(name);
  if (!name_taken(first)) return first;
  std::string_view stem = name;
  std::optional<std::string_view> extension;
  // The last full stop that is not the first character splits stem and extension.
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
    stem = name.substr(0, dot);
    extension = name.substr(dot + 1);
  }
  std::string stem_text = stem.empty() || !base::is_valid_utf8(stem) ? std::string("file") : std::string(stem);
  if (extension && !base::is_valid_utf8(*extension)) extension.reset();
  for (uint64_t n = 1;; ++n) {
    std::string candidate = extension ? fmt::format("{} ({}).{}", stem_text, n, *extension) : fmt::format("{} ({})", stem_text, n);
    fs::path p = folder / candidate;
    if (!name_taken(p)) return p;
  }
}

bool path_is_inside(const fs::path& folder, const fs::path& path) {
  std::error_code ec;
  fs::path base = fs::absolute(folder, ec).lexically_normal();
  if (ec) return false;
  fs::path item = fs::absolute(path, ec).lexically_normal();
  if (ec) return false;
  auto b = base.begin(), be = base.end();
  auto i = item.begin(), ie = item.end();
  // A trailing separator leaves an empty last component.
  auto is_empty = [](const fs::path& c) { return c.empty(); };
  for (; b != be; ++b, ++i) {
    if (is_empty(*b) && std::next(b) == be) break;
    if (i == ie || *i != *b) return false;
  }
  for (; i != ie; ++i)
    if (!is_empty(*i)) return true;
  return false;
}

}  // namespace danvelo::transfer
