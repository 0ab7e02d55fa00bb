#include "tools/fake_input.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>

#include <cstring>

namespace danvelo::tools {

struct PhysicalInput::Devices {
  XDevice* keyboard = nullptr;
  XDevice* pointer = nullptr;
};

base::Result<std::unique_ptr<PhysicalInput>> PhysicalInput::open(const std::string& display_name) {
  Display* dpy = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!dpy) return base::fail("cannot open X display " + (display_name.empty() ? std::string("$DISPLAY") : display_name));
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy, &ev, &err, &major, &minor)) {
    XCloseDisplay(dpy);
    return base::fail("X server lacks the XTEST extension");
  }
  auto devices = std::make_unique<Devices>();
  int n = 0;
  XDeviceInfo* list = XListInputDevices(dpy, &n);
  for (int i = 0; i < n; ++i) {
    // Slave devices of the server itself: not the core devices and not the XTEST slaves.
    if (std::strstr(list[i].name, "XTEST") || std::strstr(list[i].name, "Virtual core")) continue;
    if (list[i].use == IsXExtensionKeyboard && !devices->keyboard) devices->keyboard = XOpenDevice(dpy, list[i].id);
    if (list[i].use == IsXExtensionPointer && !devices->pointer) devices->pointer = XOpenDevice(dpy, list[i].id);
  }
  if (list) XFreeDeviceList(list);
  if (!devices->keyboard || !devices->pointer) {
    if (devices->keyboard) XCloseDevice(dpy, devices->keyboard);
    if (devices->pointer) XCloseDevice(dpy, devices->pointer);
    XCloseDisplay(dpy);
    return base::fail("the X server has no keyboard and mouse devices of its own");
  }
  return std::unique_ptr<PhysicalInput>(new PhysicalInput(dpy, std::move(devices)));
}

PhysicalInput::PhysicalInput(Display* dpy, std::unique_ptr<Devices> devices) : dpy_(dpy), devices_(std::move(devices)) {}

PhysicalInput::~PhysicalInput() {
  XCloseDevice(dpy_, devices_->keyboard);
  XCloseDevice(dpy_, devices_->pointer);
  XCloseDisplay(dpy_);
}

bool PhysicalInput::key(unsigned keycode, bool press) {
  bool ok = XTestFakeDeviceKeyEvent(dpy_, devices_->keyboard, keycode, press ? True : False, nullptr, 0, CurrentTime);
  XFlush(dpy_);
  return ok;
}

bool PhysicalInput::button(unsigned button, bool press) {
  bool ok = XTestFakeDeviceButtonEvent(dpy_, devices_->pointer, button, press ? True : False, nullptr, 0, CurrentTime);
  XFlush(dpy_);
  return ok;
}

bool PhysicalInput::move(int dx, int dy) {
  int axes[2] = {dx, dy};
  bool ok = XTestFakeDeviceMotionEvent(dpy_, devices_->pointer, True, 0, axes, 2, CurrentTime);
  XFlush(dpy_);
  return ok;
}

bool PhysicalInput::move_to(int x, int y) {
  int axes[2] = {x, y};
  bool ok = XTestFakeDeviceMotionEvent(dpy_, devices_->pointer, False, 0, axes, 2, CurrentTime);
  XFlush(dpy_);
  return ok;
}

bool PhysicalInput::wheel(int clicks, bool horizontal) {
  unsigned b = horizontal ? (clicks > 0 ? 7u : 6u) : (clicks > 0 ? 4u : 5u);
  bool ok = true;
  for (int i = 0; i < (clicks < 0 ? -clicks : clicks); ++i)
    ok = XTestFakeButtonEvent(dpy_, b, True, CurrentTime) && XTestFakeButtonEvent(dpy_, b, False, CurrentTime) && ok;
  XFlush(dpy_);
  return ok;
}

void PhysicalInput::sync() { XSync(dpy_, False); }

}  // namespace danvelo::tools
