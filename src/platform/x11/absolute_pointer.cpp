#include "platform/x11/absolute_pointer.h"

namespace danvelo::platform::x11 {

double absolute_to_screen(const ValuatorAxis& axis, double value, int extent) {
  if (axis.max <= axis.min) return value;
  return (value - axis.min) * extent / (axis.max - axis.min + 1);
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
