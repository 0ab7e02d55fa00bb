#pragma once
// "Physical" input for virtual displays: key, button and motion events sent through Xvfb's own
// keyboard and mouse devices (not the XTEST slaves, so capture sees them as real hardware),
// wheel clicks through plain XTest. Tests and benchmarks use it as the user's hands.
#include <memory>
#include <string>

#include "base/result.h"

typedef struct _XDisplay Display;

namespace danvelo::tools {

class PhysicalInput {
 public:
  // `display_name` empty: $DISPLAY.
  static base::Result<std::unique_ptr<PhysicalInput>> open(const std::string& display_name);
  ~PhysicalInput();
  PhysicalInput(const PhysicalInput&) = delete;
  PhysicalInput& operator=(const PhysicalInput&) = delete;

  // Each returns false when the request could not be sent. Requests are flushed at once.
  bool key(unsigned keycode, bool press);
  bool button(unsigned button, bool press);
  bool move(int dx, int dy);
  // Absolute valuators, as a tablet or touch screen sends them.
  bool move_to(int x, int y);
  // Clicks of buttons 4/5 (vertical) or 6/7 (horizontal); positive is up or right.
  bool wheel(int clicks, bool horizontal = false);
  // Waits until the server has handled every request.
  void sync();

 private:
  struct Devices;
  PhysicalInput(Display* dpy, std::unique_ptr<Devices> devices);
  Display* dpy_;
  std::unique_ptr<Devices> devices_;
};

}  // namespace danvelo::tools
