#pragma once
// Motion of pointer devices whose X/Y valuators are absolute (tablets, touch screens, a virtual
// machine's or remote desktop's "tablet"): each event is a position, and the motion captured is
// the change of that device's position since its previous event, in screen pixels. The first
// event after a pause or after another device's event moves nothing, so a pen put down
// elsewhere, a finger on another spot or a pointer entering a viewer window does not jump.
#include <cmath>
#include <cstdint>
#include <optional>

namespace danvelo::platform::x11 {

// A pause longer than this (server milliseconds) starts a new stroke.
inline constexpr uint32_t kAbsoluteStrokePauseMs = 250;

struct ValuatorAxis {
  bool absolute = false;
  // The device's range; none when max <= min, and then a device unit is a screen pixel.
  double min = 0, max = -1;
};

struct PointerAxes {
  ValuatorAxis x, y;
  bool any_absolute() const { return x.absolute || y.absolute; }
};

// A position on an absolute axis in screen pixels, as the X server maps the range onto the
// screen's `extent` pixels.
double absolute_to_screen(const ValuatorAxis& axis, double value, int extent);

// How a device whose axes are not absolute fills its raw values: with changes (a mouse), or
// with positions (absolute motion injected through it: XTEST's absolute requests as
// `xdotool mousemove` sends them, a VNC or remote-desktop server's pointer). Positions are then
// taken as an absolute device's, in screen pixels.
enum class RawValues : uint8_t { Changes, Positions };

struct ScreenPoint {
  double x = 0, y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

// What one event's raw values are, told by the pointer's position right after it and, when
// known, right before it: positions when every value present is the position after it, unless
// the values are also the change from the position before (both readings then move alike).
RawValues raw_values_kind(std::optional<double> x, std::optional<double> y, ScreenPoint after, std::optional<ScreenPoint> before);

// One event's kind as the capture reads it. `answer` is the pointer's position once the server
// handled the event, none when later motion was already queued; `warp` is our own warp of the
// pointer not yet followed by an answer. An answer at the warp's point tells nothing either:
// another client's request may have gone between the event and the warp. When the position
// tells nothing, values too large for a mouse's are positions, others what the device last
// showed (`last`), or a mouse's changes.
inline constexpr double kLargeRawValue = 128;  // a mouse reports this much at once only in its fastest flicks
inline bool too_large_for_a_mouse(std::optional<double> x, std::optional<double> y) {
  return (x && std::abs(*x) >= kLargeRawValue) || (y && std::abs(*y) >= kLargeRawValue);
}
RawValues read_raw_values(std::optional<double> x, std::optional<double> y, std::optional<ScreenPoint> answer,
                          std::optional<ScreenPoint> before, std::optional<ScreenPoint> warp, std::optional<RawValues> last);

// Axes whose values are screen positions in pixels.
inline constexpr PointerAxes kScreenPositionAxes{{true, 0, -1}, {true, 0, -1}};

class AbsolutePointerTracker {
 public:
  struct Delta {
    double dx = 0, dy = 0;
    bool operator==(const Delta&) const = default;
  };

  void set_screen(int width, int height) {
    width_ = width;
    height_ = height;
  }
  // An event of `device` at server time `time_ms`. `x`/`y` are the raw values present in the
  // event; relative axes are taken as they are, absolute ones as positions.
  Delta motion(int device, const PointerAxes& axes, std::optional<double> x, std::optional<double> y, uint32_t time_ms);
  // The devices changed: every stroke ends.
  void reset() { last_ = {}; }

 private:
  struct Last {
    int device = -1;
    uint32_t time = 0;
    std::optional<double> x, y;  // screen pixels
  };
  double axis_delta(const ValuatorAxis& axis, std::optional<double> value, int extent, bool fresh, std::optional<double>& last);
  int width_ = 0, height_ = 0;
  Last last_;
};

}  // namespace danvelo::platform::x11
