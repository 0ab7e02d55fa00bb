#pragma once
// What the core asks of the running application: events and exit.
#include <memory>

#include "base/event_emitter.h"

namespace danvelo::runtime {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual base::EventEmitter& events() = 0;
  // Ends the application with `code` after the shell's own clean-up.
  virtual void request_exit(int code) = 0;
};

}  // namespace danvelo::runtime
