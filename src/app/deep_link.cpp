#include "app/deep_link.h"

#include <fmt/format.h>

#include "app/tray.h"
#include "base/unicode.h"
#include "diagnostics/log.h"

namespace danvelo::app {
namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}
bool is_host_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// A log field that cannot break the line: the value, or "(invalid)".
std::string log_field(const std::string& value, bool (*allowed)(char)) {
  for (char c : value)
    if (!allowed(c)) return "(invalid)";
  return value.empty() ? std::string("(none)") : value;
}

}  // namespace

DeepLink parse_deep_link(std::string_view url) {
  DeepLink link;
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return link;
  link.scheme = base::ascii_lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return link;
  rest.remove_prefix(2);
  link.host = base::ascii_lower(rest.substr(0, rest.find_first_of("/?#")));
  return link;
}

bool is_focus_link(std::string_view url) {
  DeepLink link = parse_deep_link(url);
  return link.scheme == kDeepLinkScheme && link.host == kFocusLinkHost;
}

void on_deep_link_urls(DesktopShell& shell, const std::vector<std::string>& urls) {
  for (const auto& url : urls) {
    if (is_focus_link(url)) {
      diagnostics::log_line("deep_link", "event=deep_link_focus");
      show_main_window(shell);
      continue;
    }
    DeepLink link = parse_deep_link(url);
    diagnostics::log_line("deep_link", fmt::format("event=deep_link_ignored scheme={} host={}", log_field(link.scheme, is_scheme_char),
                                                   log_field(link.host, is_host_char)));
  }
}

}  // namespace danvelo::app
