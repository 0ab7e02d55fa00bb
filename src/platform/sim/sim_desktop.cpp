#include "platform/sim/sim_desktop.h"

#include <algorithm>
#include <limits>

namespace danvelo::platform::sim {

SimDesktop::SimDesktop() : clock_(std::make_shared<base::ManualClock>()) {}

std::vector<InputRecord> SimDesktop::injected() {
  std::lock_guard lock(mutex_);
  return state_.injected;
}

void SimDesktop::clear_injected() {
  std::lock_guard lock(mutex_);
  state_.injected.clear();
}

DesktopBounds SimDesktop::bounds_locked() const {
  if (state_.desktop_override) return *state_.desktop_override;
  if (state_.monitors.empty()) return {};
  PixelRect u = state_.monitors.front().rect;
  for (const auto& m : state_.monitors) {
    u.left = std::min(u.left, m.rect.left);
    u.top = std::min(u.top, m.rect.top);
    u.right = std::max(u.right, m.rect.right);
    u.bottom = std::max(u.bottom, m.rect.bottom);
  }
  return {u.left, u.top, u.right - u.left, u.bottom - u.top};
}

void SimDesktop::place_cursor_locked(int64_t x, int64_t y) {
  DesktopBounds b = bounds_locked();
  PixelRect limit = state_.clip.value_or(PixelRect{b.x, b.y, b.x + b.width, b.y + b.height});
  if (!limit.empty()) {
    x = std::clamp<int64_t>(x, limit.left, limit.right - 1);
    y = std::clamp<int64_t>(y, limit.top, limit.bottom - 1);
  }
  state_.cursor = {static_cast<int32_t>(x), static_cast<int32_t>(y)};
}

void SimDesktop::apply_locked(const InputRecord& r) {
  if (const auto* k = std::get_if<KeyboardInput>(&r)) {
    if (k->vk == 0) return;
    auto vk = static_cast<uint8_t>(k->vk);
    bool up = k->flags & kKeyUp;
    if (!up && !state_.down.contains(vk)) {
      if (vk == kVkCapital) state_.caps_lock = !state_.caps_lock;
      if (vk == kVkNumLock) state_.num_lock = !state_.num_lock;
      if (vk == kVkScroll) state_.scroll_lock = !state_.scroll_lock;
    }
    if (up) state_.down.erase(vk);
    else state_.down.insert(vk);
    return;
  }
  const auto& m = std::get<MouseInput>(r);
  auto button = [&](uint32_t down_flag, uint32_t up_flag, uint8_t vk) {
    if (m.flags & down_flag) state_.down.insert(vk);
    if (m.flags & up_flag) state_.down.erase(vk);
  };
  button(kMouseLeftDown, kMouseLeftUp, kVkLeftButton);
  button(kMouseRightDown, kMouseRightUp, kVkRightButton);
  button(kMouseMiddleDown, kMouseMiddleUp, kVkMiddleButton);
  if (m.flags & (kMouseXDown | kMouseXUp)) {
    uint8_t vk = m.mouse_data == 1 ? 0x05 : 0x06;
    if (m.flags & kMouseXDown) state_.down.insert(vk);
    else state_.down.erase(vk);
  }
  if (m.flags & kMouseMove) {
    if (m.flags & kMouseAbsolute) {
      DesktopBounds b = bounds_locked();
      int64_t x = b.x + (static_cast<int64_t>(m.dx) * b.width) / 65536;
      int64_t y = b.y + (static_cast<int64_t>(m.dy) * b.height) / 65536;
      place_cursor_locked(x, y);
    } else {
      place_cursor_locked(int64_t{state_.cursor.x} + m.dx, int64_t{state_.cursor.y} + m.dy);
    }
  }
}

uint32_t SimDesktop::send_input(std::span<const InputRecord> records) {
  std::lock_guard lock(mutex_);
  ++state_.send_calls;
  size_t n = records.size();
  if (state_.accept_limit) n = std::min<size_t>(n, *state_.accept_limit);
  for (size_t i = 0; i < n; ++i) {
    state_.injected.push_back(records[i]);
    apply_locked(records[i]);
  }
  last_error_ = n < records.size() ? state_.send_error : 0;
  return static_cast<uint32_t>(n);
}

uint32_t SimDesktop::last_error() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

void SimDesktop::keybd_event(uint8_t vk, uint8_t scan, uint32_t flags, uint64_t extra_info) {
  std::lock_guard lock(mutex_);
  KeyboardInput k{vk, scan, flags, 0, extra_info};
  state_.injected.push_back(k);
  apply_locked(k);
}

int16_t SimDesktop::key_state(uint8_t vk) {
  std::lock_guard lock(mutex_);
  int16_t s = state_.down.contains(vk) ? static_cast<int16_t>(0x8000) : 0;
  bool toggled = (vk == kVkCapital && state_.caps_lock) || (vk == kVkNumLock && state_.num_lock) ||
                 (vk == kVkScroll && state_.scroll_lock);
  return static_cast<int16_t>(s | (toggled ? 1 : 0));
}

bool SimDesktop::async_key_down(uint8_t vk) {
  std::lock_guard lock(mutex_);
  return state_.down.contains(vk);
}

std::optional<uint32_t> SimDesktop::mouse_speed() {
  std::lock_guard lock(mutex_);
  return state_.mouse_speed;
}

std::optional<PixelPoint> SimDesktop::cursor_pos() {
  std::lock_guard lock(mutex_);
  ++state_.cursor_reads;
  if (state_.fail_cursor_read) return std::nullopt;
  return state_.cursor;
}

bool SimDesktop::set_cursor_pos(int32_t x, int32_t y) {
  std::lock_guard lock(mutex_);
  if (state_.fail_cursor_set) return false;
  place_cursor_locked(x, y);
  return true;
}

std::optional<PixelRect> SimDesktop::clip_rect() {
  std::lock_guard lock(mutex_);
  if (state_.fail_clip_read) return std::nullopt;
  if (state_.clip) return *state_.clip;
  DesktopBounds b = bounds_locked();
  return PixelRect{b.x, b.y, b.x + b.width, b.y + b.height};
}

bool SimDesktop::clip_cursor(std::optional<PixelRect> rect) {
  std::lock_guard lock(mutex_);
  state_.clip = rect;
  if (rect) place_cursor_locked(state_.cursor.x, state_.cursor.y);
  return true;
}

std::optional<std::vector<MonitorInfo>> SimDesktop::enumerate_monitors() {
  std::lock_guard lock(mutex_);
  if (state_.fail_enumerate) return std::nullopt;
  std::vector<MonitorInfo> out;
  for (size_t i = 0; i < state_.monitors.size(); ++i)
    out.push_back({static_cast<MonitorHandle>(i + 1), state_.monitors[i].rect, state_.monitors[i].primary});
  return out;
}

bool SimDesktop::set_change_listener(std::function<void()> on_change) {
  std::lock_guard lock(mutex_);
  if (!state_.reports_changes) return false;
  on_change_ = std::move(on_change);
  return true;
}

void SimDesktop::report_change() {
  std::function<void()> listener;
  {
    std::lock_guard lock(mutex_);
    listener = on_change_;
  }
  if (listener) listener();
}

std::optional<std::vector<MonitorDetails>> SimDesktop::describe_monitors() {
  std::lock_guard lock(mutex_);
  if (state_.fail_enumerate) return std::nullopt;
  std::vector<MonitorDetails> out;
  for (size_t i = 0; i < state_.monitors.size(); ++i) {
    const auto& m = state_.monitors[i];
    const SimMonitorDetails d = i < state_.monitor_details.size() ? state_.monitor_details[i] : SimMonitorDetails{};
    out.push_back({{static_cast<MonitorHandle>(i + 1), m.rect, m.primary}, d.name, d.stable_key, d.rotation,
                   d.work_area.value_or(m.rect), d.scale});
  }
  return out;
}

std::optional<MonitorInfo> SimDesktop::monitor_from_point(PixelPoint p) {
  std::lock_guard lock(mutex_);
  if (state_.fail_monitor_lookup || state_.monitors.empty()) return std::nullopt;
  size_t best = 0;
  int64_t best_d = std::numeric_limits<int64_t>::max();
  for (size_t i = 0; i < state_.monitors.size(); ++i) {
    const PixelRect& r = state_.monitors[i].rect;
    int64_t dx = p.x < r.left ? int64_t{r.left} - p.x : (p.x >= r.right ? int64_t{p.x} - (r.right - 1) : 0);
    int64_t dy = p.y < r.top ? int64_t{r.top} - p.y : (p.y >= r.bottom ? int64_t{p.y} - (r.bottom - 1) : 0);
    int64_t d = dx * dx + dy * dy;
    if (d < best_d) {
      best_d = d;
      best = i;
    }
  }
  return MonitorInfo{static_cast<MonitorHandle>(best + 1), state_.monitors[best].rect, state_.monitors[best].primary};
}

DesktopBounds SimDesktop::virtual_desktop() {
  std::lock_guard lock(mutex_);
  return bounds_locked();
}

uint32_t SimDesktop::effective_dpi(MonitorHandle monitor) {
  std::lock_guard lock(mutex_);
  if (monitor == 0 || monitor > state_.monitors.size()) return 0;
  return state_.monitors[monitor - 1].dpi;
}

uint32_t SimDesktop::system_dpi() {
  std::lock_guard lock(mutex_);
  return state_.system_dpi;
}

DpiAwareness SimDesktop::thread_dpi_awareness() {
  std::lock_guard lock(mutex_);
  auto it = state_.dpi_awareness.find(std::this_thread::get_id());
  return it == state_.dpi_awareness.end() ? DpiAwareness::Unaware : it->second;
}

bool SimDesktop::set_thread_dpi_awareness(DpiAwareness awareness) {
  std::lock_guard lock(mutex_);
  if (state_.fail_dpi_switch) return false;
  state_.dpi_awareness[std::this_thread::get_id()] = awareness;
  return true;
}

std::shared_ptr<SimDesktop> install_sim_desktop() {
  auto d = std::make_shared<SimDesktop>();
  install_desktop(Desktop{d, d, d, d->clock_ptr()});
  return d;
}

}  // namespace danvelo::platform::sim
