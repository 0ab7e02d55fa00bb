#include "base/clock.h"

namespace danvelo::base {

// Never destroyed: detached threads may still read it while the process exits.
const Clock& system_clock() {
  static const SystemClock* clock = new SystemClock;
  return *clock;
}

}  // namespace danvelo::base
