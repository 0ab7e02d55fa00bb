#pragma once
// Monitors in physical pixels, the virtual desktop, DPI and the per-thread DPI awareness.
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/cursor.h"

namespace danvelo::platform {

using MonitorHandle = uint64_t;  // never 0

struct MonitorInfo {
  MonitorHandle handle = 0;
  PixelRect rect;
  bool primary = false;
  bool operator==(const MonitorInfo&) const = default;
};

// x, y, width, height of the rectangle that holds every monitor.
struct DesktopBounds {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const DesktopBounds&) const = default;
};

enum class DpiAwareness : uint8_t { Unaware, System, PerMonitorV2 };

class Displays {
 public:
  virtual ~Displays() = default;
  // Every monitor in a stable order; nullopt when enumeration failed.
  virtual std::optional<std::vector<MonitorInfo>> enumerate_monitors() = 0;
  // The monitor holding the point, else the nearest one; nullopt when there is none.
  virtual std::optional<MonitorInfo> monitor_from_point(PixelPoint p) = 0;
  virtual DesktopBounds virtual_desktop() = 0;
  // The monitor's effective DPI; 0 when unavailable.
  virtual uint32_t effective_dpi(MonitorHandle monitor) = 0;
  // The system DPI; 0 when unavailable.
  virtual uint32_t system_dpi() = 0;
  // The calling thread's DPI awareness and its switch (false when refused).
  virtual DpiAwareness thread_dpi_awareness() = 0;
  virtual bool set_thread_dpi_awareness(DpiAwareness awareness) = 0;
};

}  // namespace danvelo::platform
