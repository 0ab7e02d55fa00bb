#pragma once
// A plain X client on its own thread that notes the arrival (steady clock) of every raw motion
// event on the root window: the bare X delivery the benchmarks measure the program beside.
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#undef Status

namespace danvelo::bench {

// Each event with its first valuator's raw value (a relative device's dx, an absolute request's x).
class RawMotionObserver {
 public:
  struct Event {
    int64_t at_ns;
    double x;
  };
  static std::unique_ptr<RawMotionObserver> open(const std::string& display) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return nullptr;
    int opcode, event, error, major = 2, minor = 2;
    if (!XQueryExtension(dpy, "XInputExtension", &opcode, &event, &error) || XIQueryVersion(dpy, &major, &minor) != Success) {
      XCloseDisplay(dpy);
      return nullptr;
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(dpy, DefaultRootWindow(dpy), &mask, 1);
    XSync(dpy, False);
    return std::unique_ptr<RawMotionObserver>(new RawMotionObserver(dpy, opcode));
  }
  ~RawMotionObserver() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(dpy_);
  }
  // Every event seen since the last take().
  std::vector<Event> take() {
    std::lock_guard lk(mu_);
    return std::exchange(events_, {});
  }
  size_t count() {
    std::lock_guard lk(mu_);
    return events_.size();
  }
  // The arrival of the event at `index` (counted since the last take()), or none within `limit`.
  std::optional<int64_t> wait_for(size_t index, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    if (!arrived_.wait_for(lk, limit, [&] { return events_.size() > index; })) return std::nullopt;
    return events_[index].at_ns;
  }

 private:
  RawMotionObserver(Display* dpy, int opcode) : dpy_(dpy), opcode_(opcode), thread_([this] { loop(); }) {}
  void loop() {
    pollfd pfd{ConnectionNumber(dpy_), POLLIN, 0};
    while (!stop_) {
      if (XPending(dpy_) == 0) {
        (void)poll(&pfd, 1, 20);
        continue;
      }
      XEvent ev;
      XNextEvent(dpy_, &ev);
      int64_t at = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
      if (ev.xcookie.type == GenericEvent && ev.xcookie.extension == opcode_ && XGetEventData(dpy_, &ev.xcookie)) {
        if (ev.xcookie.evtype == XI_RawMotion) {
          const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
          const double x = raw->valuators.mask_len > 0 && XIMaskIsSet(raw->valuators.mask, 0) ? raw->raw_values[0] : 0;
          {
            std::lock_guard lk(mu_);
            events_.push_back({at, x});
          }
          arrived_.notify_all();
        }
        XFreeEventData(dpy_, &ev.xcookie);
      }
    }
  }
  Display* dpy_;
  int opcode_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<Event> events_;
  std::thread thread_;
};

}  // namespace danvelo::bench
