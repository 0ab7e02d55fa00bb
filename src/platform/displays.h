#pragma once
// Monitors in physical pixels, the virtual desktop, DPI and the per-thread DPI awareness.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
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

// One monitor with what the display topology shows of it.
struct MonitorDetails {
  MonitorInfo info;
  std::optional<std::string> name;        // the device name the system reports
  std::optional<std::string> stable_key;  // what identifies the physical display, when known
  std::optional<uint16_t> rotation;       // 0, 90, 180 or 270 when readable
  PixelRect work_area;                    // the monitor minus panels
  double scale = 1.0;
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
  // Every monitor with its name, work area and scale; by default from enumerate_monitors with
  // no name, the whole monitor as work area and scale 1.
  virtual std::optional<std::vector<MonitorDetails>> describe_monitors() {
    auto monitors = enumerate_monitors();
    if (!monitors) return std::nullopt;
    std::vector<MonitorDetails> out;
    for (const auto& m : *monitors) out.push_back(MonitorDetails{m, std::nullopt, std::nullopt, std::nullopt, m.rect, 1.0});
    return out;
  }
  // Where the system reports monitor changes as they happen: `on_change` is then called, on any
  // thread, after each one (a burst may come as one call), and the answer is true. By default
  // nothing is reported and the caller has to look again by itself.
  virtual bool set_change_listener(std::function<void()> on_change) {
    (void)on_change;
    return false;
  }
};

}  // namespace danvelo::platform
