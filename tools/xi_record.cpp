// danvelo-xi-record: prints the X server's raw input events, one line each, for tests that check
// what arrives on a display. Watches the root window of DISPLAY for every master device:
//   ready                      once the selection is in place
//   key_press <keycode>        key_release <keycode>
//   button_press <button>      button_release <button>
//   motion <dx> <dy>           (raw valuators 0 and 1; 0 when absent)
// Ends when the display closes or on SIGTERM.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <cstdio>
#include <initializer_list>

int main() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "danvelo-xi-record: cannot open the display\n");
    return 1;
  }
  int opcode = 0, event = 0, error = 0;
  int major = 2, minor = 2;
  if (!XQueryExtension(dpy, "XInputExtension", &opcode, &event, &error) || XIQueryVersion(dpy, &major, &minor) != Success) {
    std::fprintf(stderr, "danvelo-xi-record: no XInput 2 on this display\n");
    return 1;
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  for (int t : {XI_RawKeyPress, XI_RawKeyRelease, XI_RawButtonPress, XI_RawButtonRelease, XI_RawMotion}) XISetMask(bits, t);
  XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
  XISelectEvents(dpy, DefaultRootWindow(dpy), &mask, 1);
  XSync(dpy, False);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    XEvent e;
    XNextEvent(dpy, &e);
    XGenericEventCookie* c = &e.xcookie;
    if (c->type != GenericEvent || c->extension != opcode || !XGetEventData(dpy, c)) continue;
    const auto* raw = static_cast<const XIRawEvent*>(c->data);
    switch (c->evtype) {
      case XI_RawKeyPress: std::printf("key_press %d\n", raw->detail); break;
      case XI_RawKeyRelease: std::printf("key_release %d\n", raw->detail); break;
      case XI_RawButtonPress: std::printf("button_press %d\n", raw->detail); break;
      case XI_RawButtonRelease: std::printf("button_release %d\n", raw->detail); break;
      case XI_RawMotion: {
        double v[2] = {0, 0};
        const double* value = raw->raw_values;
        for (int i = 0; i < raw->valuators.mask_len * 8; ++i) {
          if (!XIMaskIsSet(raw->valuators.mask, i)) continue;
          if (i < 2) v[i] = *value;
          ++value;
        }
        std::printf("motion %g %g\n", v[0], v[1]);
        break;
      }
      default: break;
    }
    std::fflush(stdout);
    XFreeEventData(dpy, c);
  }
}
