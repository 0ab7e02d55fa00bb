#pragma once
// Links of the program's own URL scheme ("danvelo://…") that the desktop hands to the running
// instance: a focus link ("danvelo://focus") brings the main window forward; every other link is
// logged (target "deep_link", without its path or query, which may carry secrets) and ignored.
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop_shell.h"

namespace danvelo::app {

inline constexpr const char* kDeepLinkScheme = "danvelo";
inline constexpr const char* kFocusLinkHost = "focus";

struct DeepLink {
  std::string scheme;  // lower case; empty when the text has none
  std::string host;    // lower case; empty when there is none
};
DeepLink parse_deep_link(std::string_view url);
bool is_focus_link(std::string_view url);

// The handler of opened URLs, on the shell's main thread.
void on_deep_link_urls(DesktopShell& shell, const std::vector<std::string>& urls);

}  // namespace danvelo::app
