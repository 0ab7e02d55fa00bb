#pragma once
// The application handle lives below every service; app/ code names it unqualified.
#include "runtime/app_handle.h"

namespace danvelo::app {
using runtime::AppHandle;
}  // namespace danvelo::app
