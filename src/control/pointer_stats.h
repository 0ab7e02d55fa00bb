#pragma once
// The stats reporter of the pointer tasks: a channel of 8 finished lines and a task that writes
// them in order to the log (target "transport.pointer"), each in a blocking job. Reporting never
// waits; a full or closed channel drops the line.
#include <functional>
#include <memory>
#include <string>

#include "base/async.h"
#include "platform/platform_name.h"

namespace danvelo::control {

// Writes one finished log message; the default writes it with log_line on "transport.pointer".
using PointerLogWriter = std::function<void(std::string message)>;

class PointerStatsReporter {
 public:
  PointerStatsReporter() = default;
  // Starts the reporter task, detached; it ends when every copy of the returned handle is gone.
  static PointerStatsReporter start(const base::Executor& ex, uint64_t connection, PointerLogWriter writer = {});
  // True when queued, false when dropped.
  bool report(std::string line) const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

inline constexpr const char* kPointerPlatformName = platform::kPlatformName;

}  // namespace danvelo::control
