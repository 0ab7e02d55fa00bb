#include "input/capture_emergency.h"

#include "diagnostics/log.h"
#include "input/capture_shared.h"
#include "platform/desktop.h"
#include "platform/input_injection.h"

namespace danvelo::input {
namespace {

void center_cursor_on_its_monitor() {
  auto desk = platform::desktop();
  auto pos = desk->cursor->cursor_pos();
  if (!pos) return;
  auto monitor = desk->displays->monitor_from_point(*pos);
  if (!monitor) return;
  const platform::PixelRect& r = monitor->rect;
  desk->cursor->set_cursor_pos(r.left + (r.right - r.left) / 2, r.top + (r.bottom - r.top) / 2);
}

void fire_emergency_release() {
  CaptureHookShared& s = capture_shared();
  s.emergency_releases.fetch_add(1);
  diagnostics::log_line("capture", "event=emergency_escape_triggered");
  // The sink hears the reason before capture stops, so whoever notices capture gone afterwards
  // finds remote control already ended by it.
  if (CaptureEventSink* sink = s.sink.get()) (void)sink->report_capture_error(kEmergencyStopCode);
  stop_capture_modes();
  center_cursor_on_its_monitor();
}

}  // namespace

void release_modifier_keys() {
  auto desk = platform::desktop();
  for (uint8_t vk : kReleasedModifierKeys) desk->input->keybd_event(vk, 0, platform::kKeyUp, platform::kInjectionTag);
}

bool detect_emergency_escape(bool pressed) {
  CaptureHookShared& s = capture_shared();
  auto guard = s.escape_detector.lock();
  if (!guard) return false;
  EscapeDetector& d = **guard;
  if (!pressed) {
    d.escape_held = false;
    d.held_press_fired = false;
    return false;
  }
  if (d.escape_held) return d.held_press_fired;
  d.escape_held = true;
  base::Instant now = platform::desktop()->clock->now();
  if (!d.last_press) {
    d.count = 1;
  } else {
    auto gap = now > *d.last_press ? now - *d.last_press : base::Instant::duration::zero();
    if (gap <= kEscapeSeriesGap) d.count = d.count == 255 ? 255 : static_cast<uint8_t>(d.count + 1);
    else d.count = 1;
  }
  d.last_press = now;
  uint8_t count = d.count;
  bool fire = count >= 3;
  if (fire) {
    d.count = 0;
    d.last_press.reset();
    d.held_press_fired = true;
  }
  guard->release();
  // Logged outside the detector's lock.
  diagnostics::log_line("capture", "event=esc_key_detected count=" + std::to_string(count));
  if (!fire) return false;
  fire_emergency_release();
  return true;
}

}  // namespace danvelo::input
