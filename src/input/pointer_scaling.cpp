#include "input/pointer_scaling.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/poisonable_mutex.h"
#include "input/key_mapping.h"
#include "input/pointer_motion.h"
#include "platform/desktop.h"

namespace danvelo::input {
namespace {

constexpr std::array<double, 20> kSpeedFactors = {0.03125, 0.0625, 0.125, 0.25, 0.375, 0.5, 0.625, 0.75, 0.875, 1.0,
                                                  1.25,    1.5,    1.75,  2.0,  2.25,  2.5, 2.75,  3.0,  3.25,  3.5};
constexpr uint64_t kSpeedValidMicros = 1'000'000;
constexpr double kSubpixel = 16777216.0;  // 2^24

// The factor is read without the lock while fresh; the lock serialises refills.
std::atomic<uint64_t> g_speed_factor_bits{0};
std::atomic<uint64_t> g_speed_cached_at{0};  // 0: nothing cached
base::PoisonableMutex<int> g_speed_lock;
constexpr int64_t kNoBase = std::numeric_limits<int64_t>::min();
std::atomic<int64_t> g_base_ns{kNoBase};  // the base instant, taken at first use

// Microseconds since the base instant (never 0, which means "nothing cached").
uint64_t micros_now() {
  auto desk = platform::desktop();
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(desk->clock->now().time_since_epoch()).count();
  int64_t base = kNoBase;
  if (!g_base_ns.compare_exchange_strong(base, now)) now = now < base ? base : now;
  else base = now;
  return static_cast<uint64_t>((now - base) / 1000) + 1;
}

bool fresh(uint64_t now, uint64_t cached_at) {
  if (cached_at == 0) return false;
  uint64_t age = now > cached_at ? now - cached_at : 0;
  return age < kSpeedValidMicros;
}

InputResult<double> speed_factor() {
  uint64_t now = micros_now();
  if (fresh(now, g_speed_cached_at.load(std::memory_order_acquire)))
    return std::bit_cast<double>(g_speed_factor_bits.load(std::memory_order_acquire));
  auto guard = g_speed_lock.lock();
  if (!guard) return input_fail(InputError::native("pointer speed cache poisoned"));
  now = micros_now();
  if (fresh(now, g_speed_cached_at.load(std::memory_order_acquire)))
    return std::bit_cast<double>(g_speed_factor_bits.load(std::memory_order_acquire));
  auto speed = platform::desktop()->input->mouse_speed();
  double factor = speed ? mouse_speed_factor(*speed) : 0;
  if (factor == 0) return input_fail(InputError::native("pointer system speed"));
  g_speed_factor_bits.store(std::bit_cast<uint64_t>(factor), std::memory_order_release);
  g_speed_cached_at.store(now, std::memory_order_release);
  return factor;
}

int32_t round_saturate(double v) {
  if (std::isnan(v)) return 0;
  double r = std::round(v);
  if (r <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (r >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(r);
}

}  // namespace

double mouse_speed_factor(uint32_t speed) {
  if (speed < 1 || speed > 20) return 0;
  return kSpeedFactors[speed - 1];
}

InputResult<ScaledPointer> pointer_scale_from_system_speed(int32_t dx, int32_t dy, double remainder_x, double remainder_y,
                                                           int32_t cursor_x, int32_t cursor_y, double dpi_scale) {
  double sx = dx, sy = dy;
  uint8_t peer = injection_peer_platform();
  if (peer != kPlatformUnset) {
    double scale = 0;
    if (peer == kPlatformWindows) {
      auto factor = speed_factor();
      if (!factor) return std::unexpected(factor.error());
      if (!std::isfinite(dpi_scale) || dpi_scale <= 0) return input_fail(InputError::native("invalid pointer DPI scale"));
      scale = dpi_scale * *factor;
    } else if (peer == kPlatformMacos) {
      scale = dpi_scale * (4.0 / 3.0);
    } else {
      return input_fail(InputError::unsupported());
    }
    if (!std::isfinite(scale) || scale <= 0) return input_fail(InputError::native("invalid pointer scale"));
    double q = std::round(scale * kSubpixel) / kSubpixel;
    if (q == 0 || std::isinf(q)) return input_fail(InputError::native("pointer scale outside subpixel precision"));
    sx = dx * q;
    sy = dy * q;
    if (!std::isfinite(sx) || !std::isfinite(sy)) return input_fail(InputError::native("pointer scale overflow"));
  }
  double fx = (cursor_x + remainder_x) + sx;
  double fy = (cursor_y + remainder_y) + sy;
  ScaledPointer out;
  out.x = round_saturate(fx);
  out.y = round_saturate(fy);
  out.remainder_x = fx - out.x;
  out.remainder_y = fy - out.y;
  return out;
}

InputResult<EntryEdgeGeometry> warp_to_entry_edge(sharing::EdgeDirection direction, double position) {
  auto displays = list_pointer_displays();
  if (!displays) return input_fail(InputError::native("pointer display geometry"));
  auto segments = sharing::exposed_edge_segments(*displays, direction, sharing::kEdgeMargin);
  if (!segments) return input_fail(InputError::native(segments.error()));
  auto point = sharing::edge_point_at(*segments, position, 0.0);
  if (!point) return input_fail(InputError::native("invalid edge position"));
  const sharing::ExposedSegment& entry = point->segment;
  if (entry.monitor_index >= displays->size()) return input_fail(InputError::native("entry display missing"));
  const auto& display = (*displays)[entry.monitor_index];
  bool across_x = direction == sharing::EdgeDirection::Left || direction == sharing::EdgeDirection::Right;
  double inset = std::min(std::max((across_x ? display.width : display.height) - 1, 0.0), 32.0);
  double x = point->x, y = point->y;
  switch (entry.direction) {
    case sharing::EdgeDirection::Left: x += inset; break;
    case sharing::EdgeDirection::Right: x -= inset; break;
    case sharing::EdgeDirection::Top: y += inset; break;
    case sharing::EdgeDirection::Bottom: y -= inset; break;
  }
  if (auto warped = warp_pointer(x, y); !warped)
    std::fprintf(stderr, "Windows pointer handoff warp non-fatal warning: %s; proceeding with handoff\n", warped.error().c_str());
  return EntryEdgeGeometry{std::move(*displays), std::move(*segments), entry};
}

EdgePosition pointer_edge_position(const EntryEdgeGeometry& geometry, int32_t dx, int32_t dy) {
  // Only motion toward the entry edge can press against it: anything else is answered without
  // asking the system where the cursor is.
  bool toward = false;
  switch (geometry.entry.direction) {
    case sharing::EdgeDirection::Left: toward = dx < 0; break;
    case sharing::EdgeDirection::Right: toward = dx > 0; break;
    case sharing::EdgeDirection::Top: toward = dy < 0; break;
    case sharing::EdgeDirection::Bottom: toward = dy > 0; break;
  }
  if (!toward) return {};
  auto desk = platform::desktop();
  DpiAwarenessScope dpi(*desk->displays);
  if (!dpi.ok()) return {};
  auto p = desk->cursor->cursor_pos();
  if (!p) return {};
  auto hit = sharing::edge_position_of(geometry.segments, p->x, p->y, dx, dy, sharing::kEntryTolerance);
  if (!hit || hit->index >= geometry.segments.size() || !(geometry.segments[hit->index] == geometry.entry)) return {};
  return {true, hit->position};
}

InputResult<bool> display_geometry_unchanged(std::span<const sharing::EdgeMonitorRect> saved) {
  auto current = list_pointer_displays();
  if (!current) return input_fail(InputError::native("pointer display geometry"));
  return sharing::display_rects_equal(*current, saved);
}

void poison_pointer_speed_cache_for_test() { g_speed_lock.poison_for_test(); }

void reset_pointer_speed_cache_for_test() {
  g_speed_lock.clear_poison();
  g_speed_factor_bits.store(0);
  g_speed_cached_at.store(0);
  g_base_ns.store(kNoBase);
}

}  // namespace danvelo::input
