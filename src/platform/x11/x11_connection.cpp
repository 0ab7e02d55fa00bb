#include "platform/x11/x11_connection.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace danvelo::platform::x11 {
namespace {

struct Connections {
  std::mutex mutex;
  std::vector<Display*> guarded;
  std::vector<Display*> lost;
  std::function<void()> on_lost;
  bool notified = false;
};

Connections& connections() {
  static auto* c = new Connections;  // never destroyed: the handler may run during exit
  return *c;
}

std::atomic<bool> g_any_lost{false};

// The exit handler of a guarded connection: returning lets Xlib return to its caller.
void keep_running(Display*, void*) {}

// Marks a guarded `dpy` lost and runs the hook the first time any connection breaks.
void mark_lost(Display* dpy) {
  std::function<void()> notify;
  {
    Connections& c = connections();
    std::lock_guard lock(c.mutex);
    if (std::find(c.guarded.begin(), c.guarded.end(), dpy) == c.guarded.end()) return;
    if (std::find(c.lost.begin(), c.lost.end(), dpy) == c.lost.end()) c.lost.push_back(dpy);
    g_any_lost.store(true);
    if (c.notified) return;
    c.notified = true;
    notify = c.on_lost;
  }
  if (notify) notify();
}

int on_io_error(Display* dpy) {
  mark_lost(dpy);
  // No object with a destructor lives in this frame: the jump may leave it.
  if (std::jmp_buf* jump = io_error_jump()) std::longjmp(*jump, 1);
  // A connection that is not ours goes on to its own exit handler (Xlib's exits the process).
  return 0;
}

}  // namespace

std::jmp_buf*& io_error_jump() {
  thread_local std::jmp_buf* jump = nullptr;
  return jump;
}

void install_io_error_handler() { XSetIOErrorHandler(on_io_error); }

void guard_connection(Display* dpy) {
  if (!dpy) return;
  install_io_error_handler();
  XSetIOErrorExitHandler(dpy, keep_running, nullptr);
  Connections& c = connections();
  std::lock_guard lock(c.mutex);
  if (std::find(c.guarded.begin(), c.guarded.end(), dpy) == c.guarded.end()) c.guarded.push_back(dpy);
}

void forget_connection(Display* dpy) {
  Connections& c = connections();
  std::lock_guard lock(c.mutex);
  std::erase(c.guarded, dpy);
  std::erase(c.lost, dpy);
}

bool connection_lost(Display* dpy) {
  if (!g_any_lost.load()) return false;
  Connections& c = connections();
  std::lock_guard lock(c.mutex);
  return std::find(c.lost.begin(), c.lost.end(), dpy) != c.lost.end();
}

void set_display_lost_handler(std::function<void()> handler) {
  Connections& c = connections();
  std::lock_guard lock(c.mutex);
  c.on_lost = std::move(handler);
}

bool display_lost() { return g_any_lost.load(); }

void reset_connections_for_test() {
  Connections& c = connections();
  std::lock_guard lock(c.mutex);
  c.lost.clear();
  c.on_lost = nullptr;
  c.notified = false;
  g_any_lost.store(false);
}

}  // namespace danvelo::platform::x11
