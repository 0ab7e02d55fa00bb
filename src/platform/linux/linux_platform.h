#pragma once
#include "platform/platform.h"

namespace danvelo::platform {

// The real backends of this machine.
Platform linux_platform();

}  // namespace danvelo::platform
