#pragma once
// What start-up does with interop validation: the state reads the transport's sessions and the
// sharing status, is registered as managed state, and its watchdog runs on the runtime.
#include "app/setup.h"
#include "base/async.h"
#include "runtime/service_registry.h"

namespace danvelo::validation {

// Fills the validation step of `setup`; `registry` must outlive the start-up sequence's services.
void use_validation_state(app::SetupOptions& setup, runtime::ServiceRegistry& registry, base::Executor executor);

}  // namespace danvelo::validation
