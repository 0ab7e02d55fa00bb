#include "platform/desktop.h"

#include <mutex>

namespace danvelo::platform {
namespace {

// What runs when no desktop is reachable: every query fails, nothing is injected.
class UnavailableDesktop final : public InputInjection, public Cursor, public Displays {
 public:
  static constexpr uint32_t kErrorNoDesktop = 1;  // no desktop backend installed

  uint32_t send_input(std::span<const InputRecord>) override { return 0; }
  uint32_t last_error() const override { return kErrorNoDesktop; }
  void keybd_event(uint8_t, uint8_t, uint32_t, uint64_t) override {}
  int16_t key_state(uint8_t) override { return 0; }
  bool async_key_down(uint8_t) override { return false; }
  std::optional<uint32_t> mouse_speed() override { return std::nullopt; }

  std::optional<PixelPoint> cursor_pos() override { return std::nullopt; }
  bool set_cursor_pos(int32_t, int32_t) override { return false; }
  std::optional<PixelRect> clip_rect() override { return std::nullopt; }
  bool clip_cursor(std::optional<PixelRect>) override { return false; }

  std::optional<std::vector<MonitorInfo>> enumerate_monitors() override { return std::nullopt; }
  std::optional<MonitorInfo> monitor_from_point(PixelPoint) override { return std::nullopt; }
  DesktopBounds virtual_desktop() override { return {}; }
  uint32_t effective_dpi(MonitorHandle) override { return 0; }
  uint32_t system_dpi() override { return 0; }
  DpiAwareness thread_dpi_awareness() override { return DpiAwareness::PerMonitorV2; }
  bool set_thread_dpi_awareness(DpiAwareness) override { return true; }
};

std::shared_ptr<const Desktop> unavailable() {
  auto d = std::make_shared<UnavailableDesktop>();
  return std::make_shared<const Desktop>(Desktop{d, d, d, std::make_shared<base::SystemClock>()});
}

std::mutex g_mutex;
std::shared_ptr<const Desktop>& slot() {
  static std::shared_ptr<const Desktop> s = unavailable();
  return s;
}

}  // namespace

std::shared_ptr<const Desktop> desktop() {
  std::lock_guard lock(g_mutex);
  return slot();
}

void install_desktop(Desktop d) {
  std::lock_guard lock(g_mutex);
  Desktop next = *slot();
  if (d.input) next.input = std::move(d.input);
  if (d.cursor) next.cursor = std::move(d.cursor);
  if (d.displays) next.displays = std::move(d.displays);
  if (d.clock) next.clock = std::move(d.clock);
  slot() = std::make_shared<const Desktop>(std::move(next));
}

void reset_desktop() {
  std::lock_guard lock(g_mutex);
  slot() = unavailable();
}

}  // namespace danvelo::platform
