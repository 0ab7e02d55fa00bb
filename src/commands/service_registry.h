#pragma once
// The service registry lives below every service; commands/ code names it unqualified.
#include "runtime/service_registry.h"

namespace danvelo::commands {
using runtime::ServiceRegistry;
}  // namespace danvelo::commands
