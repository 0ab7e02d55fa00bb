#pragma once
// The pointer half of the injector: relative motion injected as absolute placement on the
// virtual desktop, and the cursor and display services of the handoff code.
#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "input/input_error.h"
#include "platform/displays.h"
#include "sharing/geometry.h"

namespace danvelo::input {

// Counts cursor moves made by other means than injected motion (local mouse moves, warps, a new
// input lease); the motion path re-reads the real cursor when it changed.
std::atomic<uint64_t>& physical_move_counter();

// What the motion path remembers between calls (behind the pointer-target lock).
struct PointerMotionCache {
  double remainder_x = 0;
  double remainder_y = 0;
  int32_t cursor_x = 0;
  int32_t cursor_y = 0;
  uint64_t moves_snapshot = 0;
  std::optional<base::Instant> bounds_checked_at;
  platform::PixelRect monitor;
  double dpi_scale = 1.0;
  platform::DesktopBounds desktop;
  std::optional<base::Instant> position_checked_at;  // absent: the cache is empty
};

InputResult<> inject_pointer_motion(int32_t dx, int32_t dy);

// Places the cursor at a physical-pixel point; "invalid pointer coordinates", "pointer warp failed".
base::Status warp_pointer(double x, double y);

struct PointerPosition {
  double x = 0;
  double y = 0;
};
// "pointer position unavailable" when the cursor cannot be read.
base::Result<PointerPosition> current_pointer_position();

// The monitors as desktop-pixel rectangles in enumeration order.
InputResult<std::vector<sharing::EdgeMonitorRect>> enumerate_pointer_displays();
base::Result<std::vector<sharing::EdgeMonitorRect>> list_pointer_displays();

// The monitor's effective DPI (else the system DPI) over 96; 1.0 when neither is known.
double monitor_dpi_scale(platform::MonitorHandle monitor);

// Switches the calling thread to per-monitor DPI awareness for the scope's life when it is not
// already; ok() is false when the switch was refused.
class DpiAwarenessScope {
 public:
  explicit DpiAwarenessScope(platform::Displays& displays);
  ~DpiAwarenessScope();
  DpiAwarenessScope(const DpiAwarenessScope&) = delete;
  DpiAwarenessScope& operator=(const DpiAwarenessScope&) = delete;
  bool ok() const { return ok_; }

 private:
  platform::Displays& displays_;
  std::optional<platform::DpiAwareness> restore_;
  bool ok_ = true;
};

// Test hooks.
PointerMotionCache pointer_motion_cache_for_test();
void poison_pointer_target_for_test();
void reset_pointer_motion_for_test();  // empties the cache, clears poison, zeroes the counter

}  // namespace danvelo::input
