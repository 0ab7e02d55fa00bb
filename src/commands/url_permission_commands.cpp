// Opening a web link in the default browser, and the permission-settings row, which does not
// apply on this platform.
#include <string>
#include <string_view>

#include "app/runtime_status.h"
#include "base/unicode.h"
#include "commands/command_catalogue.h"
#include "commands/enumerations.h"
#include "platform/web_links.h"
#include "runtime/language.h"

namespace danvelo::commands {
namespace {

std::string only_web_links_text() {
  return runtime::language_is_english() ? "Only HTTP/HTTPS URLs are supported" : "仅支持打开 HTTP/HTTPS 链接";
}

std::string browser_failed_text() { return runtime::language_is_english() ? "Failed to open default system browser" : "无法打开系统浏览器"; }

// Controls (U+0000..U+001F, U+007F..U+009F) and white space have no place in a link; a launcher
// could take them as a separator.
bool has_control_or_space(std::string_view url) {
  if (!base::is_valid_utf8(url)) return true;
  for (size_t pos = 0; pos < url.size();) {
    char32_t cp = base::decode_utf8_at(url, pos);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || base::is_unicode_whitespace(cp)) return true;
  }
  return false;
}

base::Status open_external_url_body(const std::string& url) {
  const bool web = url.starts_with("http://") || url.starts_with("https://");
  if (!web || has_control_or_space(url)) return base::fail(only_web_links_text());
  if (auto opened = platform::open_web_link(url); !opened) return base::fail(browser_failed_text() + ": " + opened.error());
  return {};
}

}  // namespace

void register_url_permission_commands(Catalogue& c) {
  c.add(sync_command("open_external_url", open_external_url_body, arg::Text{"url"}));
  c.add(sync_command(
      "open_macos_permission_settings",
      [](PermissionKind, std::shared_ptr<app::PermissionStateStore>) -> base::Status { return base::fail("ERR_PERMISSION_NOT_APPLICABLE"); },
      arg::Enumeration<PermissionKind>{"kind"}, arg::Service<app::PermissionStateStore>{"permissions"}));
}

}  // namespace danvelo::commands
