#pragma once
// A deterministic in-memory desktop for tests: monitors, cursor, clip rectangle, key and lock
// state, a record of every accepted input record with its tag, and a manual clock. Tests script
// it through with_state(); every backend call reads and writes the same state under one lock.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "platform/desktop.h"

namespace danvelo::platform::sim {

struct SimMonitor {
  PixelRect rect;
  uint32_t dpi = 96;  // effective DPI; 0 means unavailable
  bool primary = false;
};

// What the topology shows of a monitor besides its place.
struct SimMonitorDetails {
  std::optional<std::string> name;
  std::optional<std::string> stable_key;
  std::optional<uint16_t> rotation;
  std::optional<PixelRect> work_area;  // else the whole monitor
  double scale = 1.0;
};

struct SimDesktopState {
  // Desktop.
  std::vector<SimMonitor> monitors{SimMonitor{{0, 0, 1920, 1080}, 96, true}};
  std::vector<SimMonitorDetails> monitor_details;  // by monitor index; a missing entry: no name
  uint32_t system_dpi = 96;
  std::optional<DesktopBounds> desktop_override;  // else the bounding box of the monitors
  PixelPoint cursor{};
  std::optional<PixelRect> clip;  // nullopt: not confined
  // Keyboard and buttons.
  bool caps_lock = false;
  bool num_lock = false;
  bool scroll_lock = false;
  std::set<uint8_t> down;  // virtual keys and buttons held (1, 2, 4, 5, 6 for buttons)
  std::optional<uint32_t> mouse_speed = 10;
  // Faults to inject.
  std::optional<uint32_t> accept_limit;  // each send accepts at most this many records
  uint32_t send_error = 5;
  bool fail_cursor_read = false;
  bool fail_cursor_set = false;
  bool fail_clip_read = false;
  bool fail_enumerate = false;
  bool fail_monitor_lookup = false;
  bool fail_dpi_switch = false;
  bool reports_changes = false;  // the monitor changes are reported (report_change)
  // Record.
  std::vector<InputRecord> injected;  // accepted records and key events, in order
  uint64_t send_calls = 0;
  uint64_t cursor_reads = 0;
  // What the synthetic-input device holds down from an earlier run; release_held_input empties it.
  std::vector<std::string> held_from_before;
  std::map<std::thread::id, DpiAwareness> dpi_awareness;  // absent: Unaware
};

class SimDesktop : public InputInjection, public Cursor, public Displays {
 public:
  SimDesktop();

  // Runs `f` on the state under the lock.
  template <class F>
  auto with_state(F&& f) {
    std::lock_guard lock(mutex_);
    return f(state_);
  }
  std::vector<InputRecord> injected();
  void clear_injected();
  base::ManualClock& clock() { return *clock_; }
  std::shared_ptr<base::ManualClock> clock_ptr() { return clock_; }

  uint32_t send_input(std::span<const InputRecord> records) override;
  uint32_t last_error() const override;
  void keybd_event(uint8_t vk, uint8_t scan, uint32_t flags, uint64_t extra_info) override;
  int16_t key_state(uint8_t vk) override;
  bool async_key_down(uint8_t vk) override;
  std::optional<uint32_t> mouse_speed() override;
  std::vector<std::string> release_held_input() override {
    std::lock_guard lock(mutex_);
    return std::exchange(state_.held_from_before, {});
  }

  std::optional<PixelPoint> cursor_pos() override;
  bool set_cursor_pos(int32_t x, int32_t y) override;
  std::optional<PixelRect> clip_rect() override;
  bool clip_cursor(std::optional<PixelRect> rect) override;

  std::optional<std::vector<MonitorInfo>> enumerate_monitors() override;
  std::optional<MonitorInfo> monitor_from_point(PixelPoint p) override;
  DesktopBounds virtual_desktop() override;
  uint32_t effective_dpi(MonitorHandle monitor) override;
  uint32_t system_dpi() override;
  DpiAwareness thread_dpi_awareness() override;
  bool set_thread_dpi_awareness(DpiAwareness awareness) override;
  std::optional<std::vector<MonitorDetails>> describe_monitors() override;
  // Kept only while the state's `reports_changes` is set.
  bool set_change_listener(std::function<void()> on_change) override;
  // Calls the listener, as a desktop does after a change of its monitors.
  void report_change();

 private:
  // Callers hold mutex_.
  DesktopBounds bounds_locked() const;
  void apply_locked(const InputRecord& r);
  void place_cursor_locked(int64_t x, int64_t y);

  mutable std::mutex mutex_;
  SimDesktopState state_;
  uint32_t last_error_ = 0;
  std::shared_ptr<base::ManualClock> clock_;
  std::function<void()> on_change_;  // guarded by mutex_, called outside it
};

// Installs a fresh sim desktop as the process-wide desktop and returns it.
std::shared_ptr<SimDesktop> install_sim_desktop();

}  // namespace danvelo::platform::sim
