#pragma once
// Opening a web link in the user's default browser. The link is handed over as one item to the
// desktop's URI launcher, never through a command interpreter; the call does not wait for the
// browser. Tests install their own opener.
#include <functional>
#include <string>

#include "base/result.h"

namespace danvelo::platform {

// The error is the system's text.
using WebLinkOpener = std::function<base::Status(const std::string& url)>;

base::Status open_web_link(const std::string& url);
// An empty opener puts the desktop's launcher back.
void install_web_link_opener(WebLinkOpener opener);

// The desktop's launcher (GIO's default handler for the link's scheme).
base::Status open_web_link_with_desktop(const std::string& url);

}  // namespace danvelo::platform
