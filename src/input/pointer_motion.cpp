#include "input/pointer_motion.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "base/poisonable_mutex.h"
#include "input/pointer_scaling.h"
#include "platform/desktop.h"

namespace danvelo::input {
namespace {

using namespace std::chrono_literals;
using platform::DesktopBounds;
using platform::PixelRect;

std::atomic<uint64_t> g_moves{0};
base::PoisonableMutex<PointerMotionCache> g_pointer;

// Time since `then`; an instant in the future counts as no time.
base::MonoClock::duration since(base::Instant now, base::Instant then) {
  return now > then ? now - then : base::MonoClock::duration::zero();
}

int32_t saturate_i32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// The centre of pixel `pixel` on the 0..65535 scale over `origin`/`size`.
int32_t normalise(int32_t pixel, int32_t origin, int32_t size) {
  int64_t d = std::clamp<int64_t>(int64_t{pixel} - origin, 0, int64_t{size} - 1);
  int64_t n = ((d << 17) | 0x10000) / (2 * int64_t{size});
  return static_cast<int32_t>(std::min<int64_t>(n, 65535));
}

platform::MouseInput absolute_record(int32_t x, int32_t y, const DesktopBounds& desk) {
  platform::MouseInput m;
  m.dx = normalise(x, desk.x, desk.width);
  m.dy = normalise(y, desk.y, desk.height);
  m.flags = platform::kMouseMove | platform::kMouseVirtualDesk | platform::kMouseAbsolute;
  m.extra_info = platform::kInjectionTag;
  return m;
}

// Clamps one axis and drops the remainder that pushes against the boundary.
int32_t clamp_axis(int32_t v, int32_t clip_lo, int32_t clip_hi_excl, int32_t desk_origin, int32_t desk_size, double& remainder) {
  int64_t lo_desk = desk_origin;
  int64_t hi_desk = int64_t{desk_origin} + desk_size - 1;
  int64_t c = std::clamp<int64_t>(v, clip_lo, int64_t{clip_hi_excl} - 1);
  c = std::clamp<int64_t>(c, lo_desk, std::max(lo_desk, hi_desk));
  int32_t out = saturate_i32(c);
  int64_t lo = std::max<int64_t>(clip_lo, lo_desk);
  int64_t hi = std::min<int64_t>(int64_t{clip_hi_excl} - 1, hi_desk);
  if (out != v || (out <= lo && remainder < 0) || (out >= hi && remainder > 0)) remainder = 0;
  return out;
}

}  // namespace

std::atomic<uint64_t>& physical_move_counter() { return g_moves; }

DpiAwarenessScope::DpiAwarenessScope(platform::Displays& displays) : displays_(displays) {
  platform::DpiAwareness current = displays_.thread_dpi_awareness();
  if (current == platform::DpiAwareness::PerMonitorV2) return;
  if (!displays_.set_thread_dpi_awareness(platform::DpiAwareness::PerMonitorV2)) {
    ok_ = false;
    return;
  }
  restore_ = current;
}

DpiAwarenessScope::~DpiAwarenessScope() {
  if (restore_) displays_.set_thread_dpi_awareness(*restore_);
}

double monitor_dpi_scale(platform::MonitorHandle monitor) {
  auto desk = platform::desktop();
  uint32_t dpi = desk->displays->effective_dpi(monitor);
  if (dpi == 0) dpi = desk->displays->system_dpi();
  if (dpi == 0) return 1.0;
  return dpi / 96.0;
}

InputResult<> inject_pointer_motion(int32_t dx, int32_t dy) {
  auto desk = platform::desktop();
  platform::Displays& displays = *desk->displays;
  platform::Cursor& cursor = *desk->cursor;
  DpiAwarenessScope dpi(displays);
  if (!dpi.ok()) return input_fail(InputError::native("pointer DPI context"));
  auto guard = g_pointer.lock();
  if (!guard) return input_fail(InputError::native("pointer target lock poisoned"));
  PointerMotionCache c = **guard;

  uint64_t moves = g_moves.load(std::memory_order_acquire);
  base::Instant now = desk->clock->now();
  bool empty = !c.position_checked_at.has_value();
  if (empty || moves != c.moves_snapshot) {
    auto real = cursor.cursor_pos();
    if (!real) return input_fail(InputError::native("pointer move position"));
    c.cursor_x = real->x;
    c.cursor_y = real->y;
    c.remainder_x = c.remainder_y = 0;
    c.position_checked_at = now;
    if (empty) c.bounds_checked_at.reset();
  } else if (since(now, *c.position_checked_at) >= 32ms) {
    platform::InputInjection& input = *desk->input;
    bool held = input.async_key_down(platform::kVkLeftButton) || input.async_key_down(platform::kVkRightButton) ||
                input.async_key_down(platform::kVkMiddleButton);
    if (!held) {
      if (auto real = cursor.cursor_pos()) {
        int64_t diff = std::llabs(int64_t{real->x} - c.cursor_x) + std::llabs(int64_t{real->y} - c.cursor_y);
        if (diff >= 16) {
          c.cursor_x = real->x;
          c.cursor_y = real->y;
          c.remainder_x = c.remainder_y = 0;
        }
      }
      c.position_checked_at = now;
    }
  }

  if (!c.bounds_checked_at || since(now, *c.bounds_checked_at) >= 500ms) {
    auto mon = displays.monitor_from_point({c.cursor_x, c.cursor_y});
    if (!mon || mon->rect.empty()) return input_fail(InputError::native("pointer move monitor bounds"));
    c.monitor = mon->rect;
    c.desktop = displays.virtual_desktop();
    c.dpi_scale = monitor_dpi_scale(mon->handle);
    c.bounds_checked_at = now;
  }

  auto target = pointer_scale_from_system_speed(dx, dy, c.remainder_x, c.remainder_y, c.cursor_x, c.cursor_y, c.dpi_scale);
  if (!target) return std::unexpected(target.error());
  if (!c.monitor.contains(target->x, target->y)) {
    auto mon = displays.monitor_from_point({target->x, target->y});
    if (mon && !mon->rect.empty()) {
      c.monitor = mon->rect;
      c.desktop = displays.virtual_desktop();
      c.dpi_scale = monitor_dpi_scale(mon->handle);
      target = pointer_scale_from_system_speed(dx, dy, c.remainder_x, c.remainder_y, c.cursor_x, c.cursor_y, c.dpi_scale);
      if (!target) return std::unexpected(target.error());
      c.bounds_checked_at = now;
    }
  }

  auto clip = cursor.clip_rect();
  if (!clip || clip->empty()) return input_fail(InputError::native("pointer clipping bounds"));
  if (c.desktop.width <= 0 || c.desktop.height <= 0) return input_fail(InputError::native("invalid virtual desktop bounds"));
  double rx = target->remainder_x, ry = target->remainder_y;
  int32_t x = clamp_axis(target->x, clip->left, clip->right, c.desktop.x, c.desktop.width, rx);
  int32_t y = clamp_axis(target->y, clip->top, clip->bottom, c.desktop.y, c.desktop.height, ry);

  platform::InputRecord record = absolute_record(x, y, c.desktop);
  uint32_t accepted = desk->input->send_input(std::span(&record, 1));
  if (accepted != 1) {
    **guard = PointerMotionCache{};
    return input_fail(InputError::partial(accepted, 1));
  }
  c.cursor_x = x;
  c.cursor_y = y;
  c.remainder_x = rx;
  c.remainder_y = ry;
  c.moves_snapshot = moves;
  **guard = c;
  return {};
}

base::Status warp_pointer(double x, double y) {
  auto desk = platform::desktop();
  DpiAwarenessScope dpi(*desk->displays);
  if (!dpi.ok()) return base::fail(InputError::native("pointer DPI context").display());
  constexpr double kMin = -2147483648.0, kMax = 2147483647.0;
  if (!std::isfinite(x) || !std::isfinite(y) || x < kMin || x > kMax || y < kMin || y > kMax)
    return base::fail("invalid pointer coordinates");
  auto ix = saturate_i32(static_cast<int64_t>(std::round(x)));
  auto iy = saturate_i32(static_cast<int64_t>(std::round(y)));
  bool placed = desk->cursor->set_cursor_pos(ix, iy);
  if (!placed) {
    DesktopBounds b = desk->displays->virtual_desktop();
    if (b.width > 0 && b.height > 0) {
      platform::InputRecord record = absolute_record(ix, iy, b);
      placed = desk->input->send_input(std::span(&record, 1)) == 1;
    }
  }
  g_moves.fetch_add(1, std::memory_order_acq_rel);
  if (!placed) return base::fail("pointer warp failed");
  return {};
}

base::Result<PointerPosition> current_pointer_position() {
  auto desk = platform::desktop();
  DpiAwarenessScope dpi(*desk->displays);
  if (!dpi.ok()) return base::fail(InputError::native("pointer DPI context").display());
  auto p = desk->cursor->cursor_pos();
  if (!p) return base::fail("pointer position unavailable");
  return PointerPosition{static_cast<double>(p->x), static_cast<double>(p->y)};
}

InputResult<std::vector<sharing::EdgeMonitorRect>> enumerate_pointer_displays() {
  auto desk = platform::desktop();
  DpiAwarenessScope dpi(*desk->displays);
  if (!dpi.ok()) return input_fail(InputError::native("pointer DPI context"));
  auto monitors = desk->displays->enumerate_monitors();
  if (!monitors) return input_fail(InputError::native("enumerate pointer displays"));
  std::vector<sharing::EdgeMonitorRect> out;
  out.reserve(monitors->size());
  for (const auto& m : *monitors)
    out.push_back({static_cast<double>(m.rect.left), static_cast<double>(m.rect.top),
                   static_cast<double>(m.rect.right) - m.rect.left, static_cast<double>(m.rect.bottom) - m.rect.top});
  return out;
}

base::Result<std::vector<sharing::EdgeMonitorRect>> list_pointer_displays() {
  auto r = enumerate_pointer_displays();
  if (!r) return base::fail(r.error().display());
  return std::move(*r);
}

PointerMotionCache pointer_motion_cache_for_test() { return *g_pointer.lock_ignoring_poison(); }

void poison_pointer_target_for_test() { g_pointer.poison_for_test(); }

void reset_pointer_motion_for_test() {
  g_pointer.clear_poison();
  *g_pointer.lock_ignoring_poison() = PointerMotionCache{};
  g_moves.store(0);
}

}  // namespace danvelo::input
