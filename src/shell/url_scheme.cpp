#include "shell/url_scheme.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <fmt/format.h>

#include "platform/files.h"

namespace danvelo::shell {
namespace fs = std::filesystem;

namespace {

// An Exec argument in double quotes, with the characters the format reserves escaped (and the
// field-code sign doubled, so the path cannot name a field code).
std::string quoted_exec_argument(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

std::string gerror_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

std::string scheme_desktop_entry(const std::string& program, std::string_view scheme) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Danvelo\n"
      "Exec={} %u\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "MimeType=x-scheme-handler/{};\n",
      quoted_exec_argument(program), scheme);
}

fs::path user_applications_dir() { return fs::path(g_get_user_data_dir()) / "applications"; }

base::Status register_url_scheme(std::string_view scheme, const std::string& program, const fs::path& applications_dir) {
  if (program.empty()) return base::fail("the program's own path is unknown");
  std::error_code ec;
  fs::create_directories(applications_dir, ec);
  if (ec) return base::fail(fmt::format("cannot create {}: {}", applications_dir.string(), ec.message()));
  const fs::path entry = applications_dir / kSchemeDesktopEntry;
  const std::string text = scheme_desktop_entry(program, scheme);
  if (auto existing = platform::read_file(entry); !existing || *existing != text) {
    GError* error = nullptr;
    // Written whole: a temporary file renamed over the old one.
    if (!g_file_set_contents(entry.c_str(), text.data(), static_cast<gssize>(text.size()), &error))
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
