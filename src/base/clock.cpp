#include "base/clock.h"

namespace danvelo::base {

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace danvelo::base
