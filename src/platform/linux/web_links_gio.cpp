#include <gio/gio.h>

#include "platform/web_links.h"

namespace danvelo::platform {

base::Status open_web_link_with_desktop(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
  std::string text = error && error->message ? error->message : "unknown error";
  g_clear_error(&error);
  return base::fail(std::move(text));
}

}  // namespace danvelo::platform
