#pragma once
// The process-wide desktop backends: input injection, cursor, displays and the clock their
// users time themselves by. Before a backend is installed every call fails cleanly.
#include <memory>

#include "base/clock.h"
#include "platform/cursor.h"
#include "platform/displays.h"
#include "platform/input_injection.h"

namespace danvelo::platform {

struct Desktop {
  std::shared_ptr<InputInjection> input;
  std::shared_ptr<Cursor> cursor;
  std::shared_ptr<Displays> displays;
  std::shared_ptr<const base::Clock> clock;
};

// The installed backends (never null members).
std::shared_ptr<const Desktop> desktop();
// Installs the given backends; null members keep the current ones.
void install_desktop(Desktop d);
// Back to the unavailable backends and the system clock.
void reset_desktop();

}  // namespace danvelo::platform
