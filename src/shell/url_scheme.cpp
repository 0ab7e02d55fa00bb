#include "shell/url_scheme.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <fmt/format.h>

#include "base/unicode.h"
#include "platform/files.h"

namespace danvelo::shell {
namespace fs = std::filesystem;

namespace {

// An Exec argument as the key file stores it. A path without a reserved character is written as
// it is, so openers that take the line's first word as the program (xdg-open's generic mode, and
// the browsers that hand links to it) find it; `%` is doubled in any case, so the path cannot name
// a field code. A path with a reserved character must be quoted: inside the double quotes `"`,
// `` ` ``, `$` and `\` take a backslash, and the key file then reads a backslash as the start of
// an escape, so every backslash is doubled again.
std::string exec_argument(const std::string& text) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  const bool quote = text.find_first_of(kReserved) != std::string::npos;
  std::string argument = quote ? "\"" : "";
  for (char c : text) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) argument += '\\';
    if (c == '%') argument += '%';
    argument += c;
  }
  if (!quote) return argument;
  argument += '"';
  std::string stored;
  for (char c : argument) {
    if (c == '\\') stored += '\\';
    stored += c;
  }
  return stored;
}

// A path the entry can name: UTF-8 (the key file's encoding) without control characters, which
// would end the Exec line or be taken for escapes.
bool nameable_in_entry(std::string_view path) {
  if (!base::is_valid_utf8(path)) return false;
  for (size_t at = 0; at < path.size();) {
    const char32_t cp = base::decode_utf8_at(path, at);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  }
  return true;
}

std::string gerror_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

base::Result<std::string> scheme_desktop_entry(const std::string& program, std::string_view scheme) {
  // The path itself is left out of the error: it is the part that cannot be shown safely.
  if (!nameable_in_entry(program))
    return base::fail("the program's path holds a control character or is not UTF-8; a desktop entry cannot name it");
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Danvelo\n"
      "Exec={} %u\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "MimeType=x-scheme-handler/{};\n",
      exec_argument(program), scheme);
}

fs::path user_applications_dir() { return fs::path(g_get_user_data_dir()) / "applications"; }

base::Status register_url_scheme(std::string_view scheme, const std::string& program, const fs::path& applications_dir) {
  if (program.empty()) return base::fail("the program's own path is unknown");
  auto text = scheme_desktop_entry(program, scheme);
  if (!text) return base::fail(text.error());
  std::error_code ec;
  fs::create_directories(applications_dir, ec);
  if (ec) return base::fail(fmt::format("cannot create {}: {}", applications_dir.string(), ec.message()));
  const fs::path entry = applications_dir / kSchemeDesktopEntry;
  if (auto existing = platform::read_file(entry); !existing || *existing != *text) {
    GError* error = nullptr;
    // Written whole: a temporary file renamed over the old one.
    if (!g_file_set_contents(entry.c_str(), text->data(), static_cast<gssize>(text->size()), &error))
      return base::fail(fmt::format("cannot write {}: {}", entry.string(), gerror_text(error)));
  }
  const std::string scheme_text(scheme);
  if (GAppInfo* current = g_app_info_get_default_for_uri_scheme(scheme_text.c_str())) {
    g_object_unref(current);
    return {};
  }
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (!info) return base::fail(fmt::format("the desktop cannot read {}", entry.string()));
  GError* error = nullptr;
  const std::string type = "x-scheme-handler/" + scheme_text;
  const bool set = g_app_info_set_as_default_for_type(G_APP_INFO(info), type.c_str(), &error);
  g_object_unref(info);
  if (!set) return base::fail(fmt::format("cannot make the program the handler of {}: {}", type, gerror_text(error)));
  return {};
}

}  // namespace danvelo::shell
