#include "platform/x11/x11_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#undef Status  // Xlib's macro would hide base::Status
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <future>
#include <optional>

#include "base/thread.h"
#include "platform/png_codec.h"
#include "platform/x11/x11_connection.h"
#include "platform/x11/x11_desktop.h"

namespace danvelo::platform::x11 {

using Bytes = std::vector<uint8_t>;
using SteadyClock = std::chrono::steady_clock;
constexpr auto kReadTimeout = std::chrono::milliseconds(1000);
constexpr const char* kLostText = "the connection to the X display was lost";

struct X11Clipboard::State {
  Display* dpy = nullptr;
  Window window = 0;
  int fixes_event = 0;
  int wake[2] = {-1, -1};
  Atom clipboard = 0, targets = 0, utf8 = 0, png = 0, incr = 0, property = 0, timestamp = 0;
  std::atomic<uint64_t> sequence{0};
  std::mutex listener_mutex;
  std::function<void()> on_change;

  // What we serve while we own CLIPBOARD.
  bool owner = false;
  Time owned_since = CurrentTime;
  std::shared_ptr<const Bytes> own_text;
  std::shared_ptr<const Bytes> own_png;

  struct IncrSend {
    Window requestor;
    Atom property;
    Atom type;
    std::shared_ptr<const Bytes> data;
    size_t offset;
  };
  std::vector<IncrSend> sends;

  ~State() {
    // A lost connection is left alone: closing it would talk to the server once more.
    if (dpy && !lost()) {
      forget_connection(dpy);
      if (window) XDestroyWindow(dpy, window);
      XCloseDisplay(dpy);
    }
    for (int fd : wake)
      if (fd >= 0) close(fd);
  }

  // --- Serving -------------------------------------------------------------------------------

  void put(Window requestor, Atom prop, Atom type, const Bytes& data, size_t offset, size_t len) {
    XChangeProperty(dpy, requestor, prop, type, 8, PropModeReplace, data.data() + offset, static_cast<int>(len));
  }

  void serve(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = dpy;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    Atom prop = req.property == None ? req.target : req.property;
    reply.property = prop;
    std::shared_ptr<const Bytes> data;
    if (req.selection != clipboard || !owner) {
      reply.property = None;
    } else if (req.target == targets) {
      std::vector<Atom> list{targets, timestamp};
      if (own_text) list.push_back(utf8);
      if (own_png) list.push_back(png);
      XChangeProperty(dpy, req.requestor, prop, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(list.data()),
                      static_cast<int>(list.size()));
    } else if (req.target == timestamp) {
      long t = static_cast<long>(owned_since);
      XChangeProperty(dpy, req.requestor, prop, XA_INTEGER, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&t), 1);
    } else if (req.target == utf8 && own_text) {
      data = own_text;
    } else if (req.target == png && own_png) {
      data = own_png;
    } else {
      reply.property = None;
    }
    if (data) {
      if (data->size() > kIncrChunk) {
        // Announce the size, then hand out pieces each time the requestor deletes the property.
        sends.erase(std::remove_if(sends.begin(), sends.end(),
                                   [&](const IncrSend& s) { return s.requestor == req.requestor && s.property == prop; }),
                    sends.end());
        XSelectInput(dpy, req.requestor, PropertyChangeMask);
        long size = static_cast<long>(data->size());
        XChangeProperty(dpy, req.requestor, prop, incr, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size), 1);
        sends.push_back(IncrSend{req.requestor, prop, req.target, data, 0});
      } else {
        put(req.requestor, prop, req.target, *data, 0, data->size());
      }
    }
    XSendEvent(dpy, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(dpy);
  }

  void continue_send(const XPropertyEvent& ev) {
    if (ev.state != PropertyDelete) return;
    for (auto it = sends.begin(); it != sends.end(); ++it) {
      if (it->requestor != ev.window || it->property != ev.atom) continue;
      size_t len = std::min(kIncrChunk, it->data->size() - it->offset);
      put(it->requestor, it->property, it->type, *it->data, it->offset, len);
      it->offset += len;
      if (len == 0) {
        XSelectInput(dpy, it->requestor, NoEventMask);
        sends.erase(it);
      }
      XFlush(dpy);
      return;
    }
  }

  // Events that are not part of a read in progress.
  void handle(XEvent& ev) {
    if (ev.type == fixes_event + XFixesSelectionNotify) {
      auto& n = reinterpret_cast<XFixesSelectionNotifyEvent&>(ev);
      // Our own takeovers were counted when they happened.
      if (n.selection == clipboard && n.owner != window) {
        sequence.fetch_add(1);
        std::lock_guard lock(listener_mutex);
        if (on_change) on_change();
      }
      return;
    }
    switch (ev.type) {
      case SelectionRequest:
        serve(ev.xselectionrequest);
        break;
      case SelectionClear:
        if (ev.xselectionclear.selection == clipboard) {
          owner = false;
          own_text.reset();
          own_png.reset();
        }
        break;
      case PropertyNotify:
        if (ev.xproperty.window != window) continue_send(ev.xproperty);
        break;
      default:
        break;
    }
  }

  bool lost() const { return connection_lost(dpy); }

  // Waits for the next event until `deadline`; false on timeout or a lost connection.
  bool next_event(XEvent& ev, SteadyClock::time_point deadline) {
    for (;;) {
      if (lost()) return false;
      if (XPending(dpy) > 0) {
        XNextEvent(dpy, &ev);
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
      if (left <= 0) return false;
      pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left));
    }
  }

  // --- Reading -------------------------------------------------------------------------------

  // The whole property (deleted afterwards); none when absent.
  std::optional<std::pair<Atom, Bytes>> take_property(int& format) {
    Atom type = None;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, window, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format, &items, &after, &data) !=
        Success)
      return std::nullopt;
    if (type == None) {
      if (data) XFree(data);
      return std::nullopt;
    }
    size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
    Bytes bytes(data, data + items * unit);
    XFree(data);
    return std::pair<Atom, Bytes>(type, std::move(bytes));
  }

  // Converts CLIPBOARD to `target` and reads the answer, following INCR.
  base::Result<std::pair<Atom, Bytes>> convert(Atom target) {
    XDeleteProperty(dpy, window, property);
    XConvertSelection(dpy, clipboard, target, property, window, CurrentTime);
    XFlush(dpy);
    auto deadline = SteadyClock::now() + kReadTimeout;
    XEvent ev;
    for (;;) {
      if (!next_event(ev, deadline)) return base::fail("the clipboard owner did not answer");
      if (ev.type == SelectionNotify && ev.xselection.requestor == window && ev.xselection.selection == clipboard) break;
      handle(ev);
    }
    if (ev.xselection.property == None) return base::fail("the clipboard owner refused the format");
    int format = 0;
    auto got = take_property(format);
    XFlush(dpy);
    if (!got) return base::fail("the clipboard owner wrote nothing");
    if (got->first != incr) return std::move(*got);
    Bytes all;
    Atom type = None;
    deadline = SteadyClock::now() + kReadTimeout;
    for (;;) {
      if (!next_event(ev, deadline)) return base::fail("the clipboard owner stopped sending");
      if (ev.type != PropertyNotify || ev.xproperty.window != window || ev.xproperty.atom != property ||
          ev.xproperty.state != PropertyNewValue) {
        handle(ev);
        continue;
      }
      auto piece = take_property(format);
      XFlush(dpy);
      if (!piece) continue;
      if (piece->second.empty()) return std::pair<Atom, Bytes>(type, std::move(all));
      type = piece->first;
      all.insert(all.end(), piece->second.begin(), piece->second.end());
      deadline = SteadyClock::now() + kReadTimeout;
    }
  }

  base::Result<std::vector<Atom>> offered_targets() {
    auto got = convert(targets);
    if (!got) return std::unexpected(got.error());
    std::vector<Atom> list(got->second.size() / sizeof(Atom));
    std::memcpy(list.data(), got->second.data(), list.size() * sizeof(Atom));
    return list;
  }

  base::Result<Bytes> read_as(Atom target, const char* what) {
    if (lost()) return base::fail(kLostText);
    if (owner) {
      auto own = target == utf8 ? own_text : own_png;
      if (!own) return base::fail(std::string("the clipboard holds no ") + what);
      return *own;
    }
    if (XGetSelectionOwner(dpy, clipboard) == None) return base::fail("the clipboard is empty");
    auto list = offered_targets();
    if (!list) return std::unexpected(list.error());
    if (std::find(list->begin(), list->end(), target) == list->end()) return base::fail(std::string("the clipboard holds no ") + what);
    auto got = convert(target);
    if (!got) return std::unexpected(got.error());
    return std::move(got->second);
  }

  // --- Writing -------------------------------------------------------------------------------

  base::Status take_ownership(std::shared_ptr<const Bytes> text, std::shared_ptr<const Bytes> image) {
    if (lost()) return base::fail(kLostText);
    // A zero-length property append yields a server timestamp for the ownership.
    XChangeProperty(dpy, window, timestamp, XA_INTEGER, 32, PropModeAppend, nullptr, 0);
    XEvent ev;
    auto deadline = SteadyClock::now() + kReadTimeout;
    Time when = CurrentTime;
    for (;;) {
      if (!next_event(ev, deadline)) break;
      if (ev.type == PropertyNotify && ev.xproperty.window == window && ev.xproperty.atom == timestamp) {
        when = ev.xproperty.time;
        break;
      }
      handle(ev);
    }
    XSetSelectionOwner(dpy, clipboard, window, when);
    if (XGetSelectionOwner(dpy, clipboard) != window) return base::fail("another client holds the clipboard");
    owner = true;
    owned_since = when;
    own_text = std::move(text);
    own_png = std::move(image);
    sequence.fetch_add(1);
    return base::ok();
  }
};

base::Result<std::shared_ptr<X11Clipboard>> X11Clipboard::open(const std::string& display_name) {
  XInitThreads();
  install_x11_error_handler();
  auto state = std::make_unique<State>();
  state->dpy = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!state->dpy) return base::fail("cannot open X display " + (display_name.empty() ? std::string("$DISPLAY") : display_name));
  guard_connection(state->dpy);
  Display* dpy = state->dpy;
  int error_base = 0;
  if (!XFixesQueryExtension(dpy, &state->fixes_event, &error_base)) return base::fail("the X server lacks XFixes");
  state->window = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(dpy, state->window, PropertyChangeMask);
  state->clipboard = XInternAtom(dpy, "CLIPBOARD", False);
  state->targets = XInternAtom(dpy, "TARGETS", False);
  state->utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  state->png = XInternAtom(dpy, "image/png", False);
  state->incr = XInternAtom(dpy, "INCR", False);
  state->property = XInternAtom(dpy, "DANVELO_CLIPBOARD", False);
  state->timestamp = XInternAtom(dpy, "TIMESTAMP", False);
  XFixesSelectSelectionInput(dpy, state->window, state->clipboard,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  XSync(dpy, False);
  if (pipe2(state->wake, O_CLOEXEC | O_NONBLOCK) != 0) return base::fail("cannot make the clipboard thread's wake pipe");
  return std::shared_ptr<X11Clipboard>(new X11Clipboard(std::move(state)));
}

X11Clipboard::X11Clipboard(std::unique_ptr<State> state) : state_(std::move(state)) {
  thread_ = std::thread([this] {
    base::set_current_thread_name("clipboard-x11");
    run();
  });
}

X11Clipboard::~X11Clipboard() {
  stopping_ = true;
  char b = 1;
  (void)!write(state_->wake[1], &b, 1);
  if (thread_.joinable()) thread_.join();
}

void X11Clipboard::run() {
  auto& s = *state_;
  for (;;) {
    std::deque<std::function<void()>> jobs;
    {
      std::lock_guard lock(mutex_);
      jobs.swap(jobs_);
    }
    for (auto& job : jobs) job();
    if (stopping_) return;
    while (!s.lost() && XPending(s.dpy) > 0) {
      XEvent ev;
      XNextEvent(s.dpy, &ev);
      s.handle(ev);
    }
    // Without its connection the thread only answers calls (each fails) until it is stopped.
    pollfd fds[2] = {{s.wake[0], POLLIN, 0}, {ConnectionNumber(s.dpy), POLLIN, 0}};
    {
      std::lock_guard lock(mutex_);
      if (!jobs_.empty() || stopping_) continue;
    }
    poll(fds, s.lost() ? 1 : 2, -1);
    if (fds[0].revents & POLLIN) {
      char buf[64];
      while (read(s.wake[0], buf, sizeof buf) > 0) {
      }
    }
  }
}

void X11Clipboard::call(std::function<void()> job) {
  std::promise<void> done;
  auto finished = done.get_future();
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back([&] {
      job();
      done.set_value();
    });
  }
  char b = 1;
  (void)!write(state_->wake[1], &b, 1);
  finished.wait();
}

uint64_t X11Clipboard::sequence_number() { return state_->sequence.load(); }

base::Result<std::string> X11Clipboard::read_text() {
  base::Result<std::string> out = base::fail("");
  call([&] {
    auto bytes = state_->read_as(state_->utf8, "text");
    if (bytes) {
      out = std::string(bytes->begin(), bytes->end());
    } else {
      out = std::unexpected(bytes.error());
    }
  });
  return out;
}

base::Result<RgbaImage> X11Clipboard::read_image() {
  base::Result<Bytes> png = base::fail("");
  call([&] { png = state_->read_as(state_->png, "image"); });
  if (!png) return std::unexpected(png.error());
  // Decoded here, off the clipboard thread.
  return decode_png_rgba(*png);
}

base::Status X11Clipboard::write_text(std::string_view text) {
  auto bytes = std::make_shared<const Bytes>(text.begin(), text.end());
  base::Status out;
  call([&] { out = state_->take_ownership(bytes, nullptr); });
  return out;
}

bool X11Clipboard::set_change_listener(std::function<void()> on_change) {
  std::lock_guard lock(state_->listener_mutex);
  state_->on_change = std::move(on_change);
  return true;
}

base::Result<std::vector<uint8_t>> X11Clipboard::read_png() {
  base::Result<Bytes> png = base::fail("");
  call([&] { png = state_->read_as(state_->png, "image"); });
  return png;
}

base::Status X11Clipboard::write_png(std::span<const uint8_t> png, const RgbaImage&) {
  auto bytes = std::make_shared<const Bytes>(png.begin(), png.end());
  base::Status out;
  call([&] { out = state_->take_ownership(nullptr, bytes); });
  return out;
}

base::Status X11Clipboard::write_image(const RgbaImage& image) {
  auto png = encode_png_rgba(image);
  if (!png) return std::unexpected(png.error());
  auto bytes = std::make_shared<const Bytes>(std::move(*png));
  base::Status out;
  call([&] { out = state_->take_ownership(nullptr, bytes); });
  return out;
}

}  // namespace danvelo::platform::x11
