#pragma once
// The desktop backends on X11: XTest injection on a dedicated connection (keys by positional
// keycode, buttons, wheel clicks, relative and absolute motion), Xkb lock states, the cursor,
// and RandR monitors with DPI from their physical sizes, whose changes a thread of its own on a
// second connection reports. Once its connection is lost (see x11_connection.h) every call fails
// without a request.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/result.h"
#include "platform/desktop.h"
#include "platform/x11/own_event_queue.h"

typedef struct _XDisplay Display;

namespace danvelo::platform::x11 {

// Error codes last_error() reports for records the backend could not send.
inline constexpr uint32_t kErrorNoKeycode = 1;     // no keycode for the scan code or virtual key
inline constexpr uint32_t kErrorBadRecord = 2;     // flags the backend cannot express
inline constexpr uint32_t kErrorRequestFailed = 3;  // the X library refused the request

class X11Desktop final : public InputInjection, public Cursor, public Displays {
 public:
  // Opens a connection of its own to `display_name` (empty: $DISPLAY); needs XTest, XInput 2.2,
  // Xkb and RandR 1.5.
  static base::Result<std::shared_ptr<X11Desktop>> open(const std::string& display_name, OwnEventQueue& echoes);
  ~X11Desktop() override;
  X11Desktop(const X11Desktop&) = delete;
  X11Desktop& operator=(const X11Desktop&) = delete;

  // XInput ids of the XTEST slave devices our requests come from.
  int xtest_keyboard_device() const { return xtest_keyboard_; }
  int xtest_pointer_device() const { return xtest_pointer_; }
  // One server round trip (for measuring).
  void sync();

  uint32_t send_input(std::span<const InputRecord> records) override;
  uint32_t last_error() const override;
  void keybd_event(uint8_t vk, uint8_t scan, uint32_t flags, uint64_t extra_info) override;
  int16_t key_state(uint8_t vk) override;
  bool async_key_down(uint8_t vk) override;
  std::optional<uint32_t> mouse_speed() override;
  // The XTEST keyboard's keys and the XTEST pointer's buttons that are down ("Control_L",
  // "button 1"), released.
  std::vector<std::string> release_held_input() override;

  std::optional<PixelPoint> cursor_pos() override;
  bool set_cursor_pos(int32_t x, int32_t y) override;
  std::optional<PixelRect> clip_rect() override;
  bool clip_cursor(std::optional<PixelRect> rect) override;

  std::optional<std::vector<MonitorInfo>> enumerate_monitors() override;
  std::optional<std::vector<MonitorDetails>> describe_monitors() override;
  std::optional<MonitorInfo> monitor_from_point(PixelPoint p) override;
  DesktopBounds virtual_desktop() override;
  uint32_t effective_dpi(MonitorHandle monitor) override;
  uint32_t system_dpi() override;
  DpiAwareness thread_dpi_awareness() override { return DpiAwareness::PerMonitorV2; }
  bool set_thread_dpi_awareness(DpiAwareness) override { return true; }
  // Reports RandR screen, CRTC, output and output property changes and _NET_WORKAREA changes.
  // Monitors a client defines (RRSetMonitor) are announced by the server only with the next
  // configuration change. False when the second connection cannot be opened.
  bool set_change_listener(std::function<void()> on_change) override;

 private:
  X11Desktop(Display* dpy, OwnEventQueue& echoes);
  // The connection broke: every call fails without touching it.
  bool lost_locked() const;
  // Callers hold mutex_. Each returns false when the record could not be sent (error set).
  bool send_keyboard_locked(const KeyboardInput& k);
  bool send_mouse_locked(const MouseInput& m);
  bool key_locked(unsigned keycode, bool press);
  bool button_locked(unsigned button, bool press);
  bool toggle_lock_locked(uint8_t vk);
  std::optional<bool> lock_state_locked(uint8_t vk);
  std::optional<unsigned> keycode_for_vk_locked(uint8_t vk) const;
  bool keycode_down_locked(unsigned keycode);
  DesktopBounds root_bounds_locked();
  void echo(int device, OwnEventKind kind, uint32_t detail);
  // An atom (interned, so made when no client has made it yet) and an atom's name; each asked of
  // the server once per connection, as an atom never changes while the server runs.
  unsigned long atom_locked(const std::string& name);
  std::optional<std::string> atom_name_locked(unsigned long atom);

  struct MonitorWatch;

  mutable std::mutex mutex_;
  Display* dpy_;
  OwnEventQueue& echoes_;
  int xtest_keyboard_ = 0;
  int xtest_pointer_ = 0;
  int min_keycode_ = 8;
  int max_keycode_ = 255;
  unsigned num_lock_mask_ = 0;
  int wheel_rem_vertical_ = 0;
  int wheel_rem_horizontal_ = 0;
  std::optional<PixelRect> clip_;
  std::unordered_map<std::string, unsigned long> atoms_;
  std::unordered_map<unsigned long, std::string> atom_names_;
  std::mutex watch_mutex_;
  std::unique_ptr<MonitorWatch> watch_;
};

// Installs a process-wide X error handler that records errors instead of ending the process
// (the default handler exits). Idempotent.
void install_x11_error_handler();

}  // namespace danvelo::platform::x11

namespace danvelo::platform::x11 {

// Opens the X11 desktop on `display_name` (empty: $DISPLAY) with the process-wide echo queue
// and installs it as the process-wide desktop.
std::expected<void, std::string> install_x11_desktop(const std::string& display_name);

}  // namespace danvelo::platform::x11
