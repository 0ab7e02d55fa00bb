#include "platform/web_links.h"

#include <mutex>

namespace danvelo::platform {
namespace {

std::mutex g_mutex;
WebLinkOpener& slot() {
  static WebLinkOpener opener;
  return opener;
}

}  // namespace

base::Status open_web_link(const std::string& url) {
  WebLinkOpener opener;
  {
    std::lock_guard lock(g_mutex);
    opener = slot();
  }
  return opener ? opener(url) : open_web_link_with_desktop(url);
}

void install_web_link_opener(WebLinkOpener opener) {
  std::lock_guard lock(g_mutex);
  slot() = std::move(opener);
}

}  // namespace danvelo::platform
