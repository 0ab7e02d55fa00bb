#include "platform/x11/absolute_pointer.h"

#include <cmath>

namespace danvelo::platform::x11 {

double absolute_to_screen(const ValuatorAxis& axis, double value, int extent) {
  if (axis.max <= axis.min) return value;
  return (value - axis.min) * extent / (axis.max - axis.min + 1);
}

RawValues raw_values_kind(std::optional<double> x, std::optional<double> y, ScreenPoint after, std::optional<ScreenPoint> before) {
  constexpr double kSame = 0.5;
  auto near = [](std::optional<double> v, double want) { return !v || std::abs(*v - want) < kSame; };
  if (!x && !y) return RawValues::Changes;
  if (!near(x, after.x) || !near(y, after.y)) return RawValues::Changes;
  if (before && near(x, after.x - before->x) && near(y, after.y - before->y)) return RawValues::Changes;
  return RawValues::Positions;
}

RawValues read_raw_values(std::optional<double> x, std::optional<double> y, std::optional<ScreenPoint> answer,
                          std::optional<ScreenPoint> before, std::optional<ScreenPoint> warp, std::optional<RawValues> last) {
  if (answer && !(warp && *answer == *warp)) return raw_values_kind(x, y, *answer, before);
  if (too_large_for_a_mouse(x, y)) return RawValues::Positions;
  return last.value_or(RawValues::Changes);
}

double AbsolutePointerTracker::axis_delta(const ValuatorAxis& axis, std::optional<double> value, int extent, bool fresh,
                                          std::optional<double>& last) {
  if (fresh) last.reset();
  if (!value) return 0;
  if (!axis.absolute) return *value;
  double at = absolute_to_screen(axis, *value, extent);
  double d = last ? at - *last : 0;
  last = at;
  return d;
}

AbsolutePointerTracker::Delta AbsolutePointerTracker::motion(int device, const PointerAxes& axes, std::optional<double> x,
                                                             std::optional<double> y, uint32_t time_ms) {
  bool fresh = device != last_.device || static_cast<uint32_t>(time_ms - last_.time) > kAbsoluteStrokePauseMs;
  last_.device = device;
  last_.time = time_ms;
  Delta d;
  d.dx = axis_delta(axes.x, x, width_, fresh, last_.x);
  d.dy = axis_delta(axes.y, y, height_, fresh, last_.y);
  return d;
}

}  // namespace danvelo::platform::x11
