#pragma once
// The interface through which capture hands events to the sharing service, which implements it.
// Each operation returns success or an error text; none may wait for the capture threads or
// install a sink (the callers hold their view of the sink while calling).
#include <cstdint>
#include <string>

#include "base/result.h"
#include "input/input_event.h"

namespace danvelo::input {

class CaptureEventSink {
 public:
  virtual ~CaptureEventSink() = default;
  // Drain thread, remote control: every event taken from the capture queue.
  virtual base::Status forward_input_event(InputPayload payload) = 0;
  // Drain thread, remote control: before the first forwarded event after each switch-on.
  virtual base::Status forward_lock_state(LockState locks) = 0;
  // Capture thread, remote control: each raw pointer motion, bypassing the queue.
  virtual base::Status forward_pointer_motion(int32_t dx, int32_t dy) = 0;
  // Drain thread, outside remote control: each drained pointer motion with the cursor position.
  virtual base::Status observe_local_pointer(int32_t x, int32_t y, int32_t dx, int32_t dy) = 0;
  // Capture thread: the triple-Escape release ("ERR_USER_EMERGENCY_STOP"); the result is ignored.
  virtual base::Status report_capture_error(std::string message) = 0;
};

}  // namespace danvelo::input
