#pragma once
// The platform backends the test host runs on.
#include <string_view>

#include "base/result.h"

namespace danvelo::testhost {

// "sim": in-memory backends that read the real environment and keep files in the real data
// folder, while opening no file manager and keeping standard output to the ready line.
// "x11": the machine's own backends, with the X11 desktop, capture and clipboard on DISPLAY
// when it is set.
base::Status install_host_platform(std::string_view name);

}  // namespace danvelo::testhost
