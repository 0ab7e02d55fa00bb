// The real program kept in the tray. A is the program itself on its own Xvfb with openbox and a
// D-Bus session in dvh1; B is a danvelo-testhost in network mode on its own Xvfb in dvh2. With A
// minimised and its page let go, B's pairing request brings A's window up with the request, which
// A's user accepts by keyboard (minimised meanwhile, the window keeps its page); with the page let
// go again, B's mouse and keys still reach A through A's core and the clipboard goes both ways;
// the tray's Open item and the window manager's restore each draw the layout and status as they
// were. And a page that does not load after its re-creation is reported by the page-load watchdog.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "support/netns_host.h"
#include "tools/fake_input.h"

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace danvelo;
using namespace danvelo::testing;
using namespace std::chrono_literals;

namespace {
namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct Proc {
  pid_t parent = 0;
  std::string name;
};

std::map<pid_t, Proc> processes() {
  std::map<pid_t, Proc> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_text(e.path() / "stat");
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    Proc p{0, stat.substr(open + 1, close - open - 1)};
    rest >> state >> p.parent;
    out[std::stoi(name)] = p;
  }
  return out;
}

// The processes descended from `pid` whose name starts with `prefix`.
std::set<pid_t> descendants(pid_t pid, const std::string& prefix) {
  auto procs = processes();
  std::set<pid_t> out;
  for (const auto& [p, info] : procs) {
    if (!info.name.starts_with(prefix)) continue;
    for (pid_t up = info.parent; up > 1; up = procs.contains(up) ? procs[up].parent : 0)
      if (up == pid) {
        out.insert(p);
        break;
      }
  }
  return out;
}

// Two pictures of a window (32-bit pixels) show the same thing: the same size, and no more than a
// few pixels apart by more than a shade (the edges of the same page drawn anew differ slightly).
bool looks_alike(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return false;
  size_t apart = 0;
  for (size_t i = 0; i + 4 <= a.size(); i += 4)
    for (size_t c = 0; c < 3; ++c)
      if (std::abs(int(uint8_t(a[i + c])) - int(uint8_t(b[i + c]))) > 32) {
        ++apart;
        break;
      }
  return apart <= 50;
}

// The desktop program in a namespace, on a display and D-Bus session of its own.
class Desktop {
 public:
  static std::unique_ptr<Desktop> start(const std::string& netns, const fs::path& dir, std::string* why) {
    auto fail = [&](std::string text) -> std::unique_ptr<Desktop> {
      *why = std::move(text);
      return nullptr;
    };
    auto d = std::unique_ptr<Desktop>(new Desktop(netns, dir));
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
    fs::create_directories(d->data_dir());
    d->xvfb_ = NetnsXvfb::start(netns, dir, 1120, 1139);
    if (!d->xvfb_) return fail("Xvfb did not start");
    d->x_ = in_netns(netns, [&] { return XOpenDisplay(d->display().c_str()); });
    if (!d->x_) return fail("cannot open " + d->display());
    d->wm_ = std::make_unique<NetnsProcess>(netns, std::vector<std::string>{"openbox"}, std::vector<std::string>{"DISPLAY=" + d->display()},
                                            dir / "openbox.out", dir / "openbox.err");
    Atom wm_sn = XInternAtom(d->x_, "WM_S0", False);
    if (!eventually([&] { return XGetSelectionOwner(d->x_, wm_sn) != None; }, 30s, 50ms)) return fail("openbox did not start");
    const fs::path bus = dir / "bus";
    d->bus_address_ = "unix:path=" + bus.string();
    d->bus_ = std::make_unique<NetnsProcess>(netns, std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--address=" + d->bus_address_},
                                             std::vector<std::string>{}, dir / "dbus.out", dir / "dbus.err");
    if (!eventually([&] { return fs::exists(bus); }, 30s, 20ms)) return fail("no D-Bus session");
    return d;
  }
  ~Desktop() {
    stop_program();
    if (x_) XCloseDisplay(x_);
  }

  fs::path data_dir() const { return dir_ / "data" / "com.quellworks.danvelo"; }
  std::string log() const { return read_text(dir_ / "logs" / "app" / "app.log"); }
  size_t log_count(const std::string& what) const { return count(log(), what); }
  std::string log_tail() const {
    std::string all = log() + "\n--- stderr:\n" + read_text(dir_ / "program.err");
    return all.size() > 6000 ? all.substr(all.size() - 6000) : all;
  }
  const std::string& display() const { return xvfb_->display(); }
  ::Display* x() const { return x_; }
  const std::string& netns() const { return netns_; }
  pid_t pid() const { return program_ ? program_->pid() : -1; }
  bool running() const { return program_ && program_->running(); }

  void launch() {
    program_ = std::make_unique<NetnsProcess>(
        netns_, std::vector<std::string>{std::getenv("DANVELO_EXE")},
        std::vector<std::string>{"DISPLAY=" + display(), "DBUS_SESSION_BUS_ADDRESS=" + bus_address_, "HOME=" + dir_.string(),
                                 "XDG_DATA_HOME=" + (dir_ / "data").string(), "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
                                 "CHRONIK_DIR=" + (dir_ / "logs").string(), "LANG=en_US.UTF-8"},
        dir_ / "program.out", dir_ / "program.err");
  }
  // The page of the window has painted its first frame `n` times.
  bool painted(size_t n, std::chrono::milliseconds limit = 90s) {
    return eventually([&] { return log_count("[PERF] [3/3]") >= n || !running(); }, limit, 50ms) && running();
  }
  std::string stop_program() {
    if (!program_) return "exit 0";
    if (!program_->stop(30s)) return "killed";
    return exit_text(true, program_->exit_status());
  }

  // A shell command in the desktop's namespace, with its display and session bus: its output, or
  // none when it failed or did not end within 10 s.
  std::optional<std::string> run(const std::string& command) {
    auto out = dir_ / "command.out";
    NetnsProcess p(netns_, {"sh", "-c", command}, {"DISPLAY=" + display(), "DBUS_SESSION_BUS_ADDRESS=" + bus_address_}, out,
                   dir_ / "command.err");
    if (!p.wait_exit(10s)) return std::nullopt;
    if (!WIFEXITED(p.exit_status()) || WEXITSTATUS(p.exit_status()) != 0) return std::nullopt;
    return read_text(out);
  }

  // The program's main window (the client window titled "Danvelo"), or None.
  Window window() {
    Window w = None;
    eventually([&] { return (w = search(DefaultRootWindow(x_))) != None; }, 30s, 50ms);
    return w;
  }
  // WM_STATE of a client window: 1 normal, 3 iconic, 0 none.
  long wm_state(Window w) {
    Atom wm_state = XInternAtom(x_, "WM_STATE", False);
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    long state = 0;
    if (XGetWindowProperty(x_, w, wm_state, 0, 2, False, wm_state, &type, &format, &items, &after, &data) == Success && data && items >= 1)
      state = reinterpret_cast<long*>(data)[0];
    if (data) XFree(data);
    return state;
  }
  bool minimise(Window w) {
    XIconifyWindow(x_, w, DefaultScreen(x_));
    XFlush(x_);
    return eventually([&] { return wm_state(w) == IconicState; }, 30s, 50ms);
  }
  // Brought up and focused the way a pager or task bar does it.
  bool activate(Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(x_, "_NET_ACTIVE_WINDOW", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;
    XSendEvent(x_, DefaultRootWindow(x_), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XFlush(x_);
    return eventually([&] { return wm_state(w) == NormalState; }, 30s, 50ms);
  }
  // Clicks the tray menu's item `label` (through the exported menu, as a panel does) until `done`.
  bool click_tray_item(const std::string& label, const std::function<bool()>& done) {
    const std::string menu = "gdbus call --session --dest com.quellworks.danvelo --object-path /org/ayatana/NotificationItem/main_tray/Menu ";
    return eventually(
        [&] {
          if (done()) return true;
          auto layout = run(menu + "--method com.canonical.dbusmenu.GetLayout -- 0 -1 '[\"label\"]'");
          if (!layout) return false;
          auto at = layout->find(", {'label': <'" + label + "'>}");
          auto open = at == std::string::npos ? std::string::npos : layout->rfind('(', at);
          if (open == std::string::npos) return false;
          const int item = std::atoi(layout->c_str() + open + 1);
          return run(menu + "--method com.canonical.dbusmenu.Event " + std::to_string(item) + " clicked '<int32 0>' 0").has_value();
        },
        20s, 200ms);
  }
  void press(KeySym sym) {
    KeyCode code = XKeysymToKeycode(x_, sym);
    XTestFakeKeyEvent(x_, code, True, 0);
    XTestFakeKeyEvent(x_, code, False, 0);
    XSync(x_, False);
    std::this_thread::sleep_for(100ms);  // keys a user types, one at a time
  }
  // Parks the pointer right of the window, short of the screen's edge.
  void park_pointer() {
    const int screen = DefaultScreen(x_);
    XTestFakeMotionEvent(x_, screen, DisplayWidth(x_, screen) - 20, DisplayHeight(x_, screen) / 2, 0);
    XSync(x_, False);
  }
  // The client area's pixels, or empty when the window is not viewable.
  std::string pixels(Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(x_, w, &a) || a.map_state != IsViewable) return {};
    XImage* image = XGetImage(x_, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
    if (!image) return {};
    std::string bytes(image->data, static_cast<size_t>(image->bytes_per_line) * static_cast<size_t>(image->height));
    XDestroyImage(image);
    return bytes;
  }
  // One pixel of the window's bottom-left corner (page background), or none while not viewable.
  std::optional<unsigned long> corner_pixel(Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(x_, w, &a) || a.map_state != IsViewable || a.height < 4) return std::nullopt;
    // A window that the window manager is still placing may not be whole on the screen for a
    // moment: that frame is skipped (BadMatch), not an error of the test.
    auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    XImage* image = XGetImage(x_, w, 1, a.height - 2, 1, 1, AllPlanes, ZPixmap);
    XSetErrorHandler(previous);
    if (!image) return std::nullopt;
    const unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return pixel;
  }
  // Keeps a picture of the window in `file` (for a failing test's reader); best effort.
  void keep_picture(Window w, const fs::path& file) {
    (void)run("import -window " + std::to_string(w) + " '" + file.string() + "' 2>/dev/null");
  }
  // The window's pixels once they have stayed the same for `quiet`.
  std::string settled_pixels(Window w, std::chrono::milliseconds quiet) {
    std::string last = pixels(w);
    auto since = std::chrono::steady_clock::now();
    eventually(
        [&] {
          std::string now = pixels(w);
          if (now != last || now.empty()) {
            last = std::move(now);
            since = std::chrono::steady_clock::now();
          }
          return std::chrono::steady_clock::now() - since >= quiet;
        },
        60s, 250ms);
    return last;
  }

 private:
  Desktop(std::string netns, fs::path dir) : netns_(std::move(netns)), dir_(std::move(dir)) {}
  Window search(Window w) {
    char* name = nullptr;
    if (XFetchName(x_, w, &name) && name) {
      bool match = std::string_view(name) == "Danvelo";
      XFree(name);
      XWindowAttributes attrs;
      if (match && XGetWindowAttributes(x_, w, &attrs) && attrs.map_state == IsViewable) return w;
    }
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(x_, w, &root, &parent, &children, &n)) return None;
    Window found = None;
    for (unsigned int i = 0; i < n && found == None; ++i) found = search(children[i]);
    if (children) XFree(children);
    return found;
  }

  std::string netns_;
  fs::path dir_;
  std::unique_ptr<NetnsXvfb> xvfb_;
  ::Display* x_ = nullptr;
  std::unique_ptr<NetnsProcess> wm_, bus_, program_;
  std::string bus_address_;
};

class TrayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    hosts_ = netns_words("DANVELO_NETNS_HOSTS");
    ASSERT_GE(hosts_.size(), 2u) << "run me inside scripts/netns --hosts 2";
    ASSERT_TRUE(std::getenv("DANVELO_EXE")) << "DANVELO_EXE is not set";
    if (std::string_view(std::getenv("DANVELO_E2E_HAVE_UI") ? std::getenv("DANVELO_E2E_HAVE_UI") : "0") != "1")
      GTEST_SKIP() << "the program was built without the embedded front end";
    root_ = unique_run_folder("danvelo-e2e-tray-");
    std::string why;
    a_ = Desktop::start(hosts_[0], root_ / "a", &why);
    ASSERT_TRUE(a_) << why;
  }
  void TearDown() override {
    if (a_) {
      if (HasFailure()) std::cerr << "--- A:\n" << a_->log_tail() << "\n";
      EXPECT_EQ(a_->stop_program(), "exit 0");
    }
    a_.reset();
    if (b_) {
      EXPECT_EQ(b_->end_with(SIGTERM), "exit 0");
      if (HasFailure()) std::cerr << b_->log_tail(4000) << "\n";
    }
    b_.reset();
    if (!HasFailure()) fs::remove_all(root_);
  }
  // Minimised, the window lets its page go (the `n`th time) and both web processes end.
  void page_let_go(Window w, size_t n) {
    ASSERT_TRUE(a_->minimise(w));
    ASSERT_TRUE(eventually([&] { return a_->log_count("event=page_released") >= n; }, 90s, 100ms)) << "the page was kept";
    ASSERT_TRUE(eventually([&] { return descendants(a_->pid(), "WebKit").empty(); }, 30s, 100ms)) << "web processes left";
  }

  std::vector<std::string> hosts_;
  fs::path root_;
  std::unique_ptr<Desktop> a_;
  std::unique_ptr<NetnsHost> b_;
};

TEST_F(TrayE2E, InTheTrayTheCoreGoesOnAndEveryWayBackShowsThePresent) {
  std::string why;
  b_ = NetnsHost::start({.netns = hosts_[1], .data_dir = root_ / "b", .xvfb = true, .display_first = 1140}, &why);
  ASSERT_TRUE(b_) << why;
  NetnsHost& b = *b_;
  auto b_identity = b.invoke("device_identity");
  ASSERT_TRUE(b_identity) << b_identity.error();
  const std::string b_device = text(*b_identity, "deviceId");
  ASSERT_TRUE(b.invoke("set_clipboard_sync", Json{{"enabled", true}}));
  std::ofstream(a_->data_dir() / "clipboard_sync.json") << "true";
  a_->launch();
  ASSERT_TRUE(a_->painted(1)) << a_->log_tail();
  Window w = a_->window();
  ASSERT_NE(w, None);
  a_->park_pointer();
  const std::string unpaired = a_->settled_pixels(w, 2s);

  // 1. Minimised for 30 s: the page goes, both web processes end.
  ASSERT_NO_FATAL_FAILURE(page_let_go(w, 1));

  // 2. B asks to pair: A's window comes up with the request.
  std::optional<Json> a_seen;
  ASSERT_TRUE(eventually(
      [&] {
        auto report = b.invoke("scan_lan");
        if (!report || !report->contains("devices")) return false;
        for (const auto& d : (*report)["devices"])
          if (text(d, "deviceId") != b_device && d.value("pairingReady", false)) a_seen = d;
        return a_seen.has_value();
      },
      30s, 200ms))
      << "B never saw A";
  const std::string a_device = text(*a_seen, "deviceId");
  ASSERT_TRUE(b.invoke("start_pairing", Json{{"discoveryId", text(*a_seen, "id")}, {"pairingCode", nullptr}}));
  std::optional<Json> out;
  ASSERT_TRUE(eventually([&] { return (out = pairing_session(b, "outgoing")).has_value(); }, 20s, 100ms));
  ASSERT_TRUE(b.invoke("confirm_pairing", Json{{"sessionId", text(*out, "sessionId")}}));
  EXPECT_TRUE(eventually([&] { return a_->wm_state(w) == NormalState; }, 30s, 100ms)) << "the window stayed down";
  ASSERT_TRUE(a_->painted(2)) << a_->log_tail();
  EXPECT_EQ(a_->log_count("event=raised_for_pairing_request"), 1u);
  EXPECT_EQ(a_->log_count("event=page_recreated"), 1u);

  // 3. Minimised while the request is open, the window keeps its page past the 30 s.
  ASSERT_TRUE(a_->minimise(w));
  ASSERT_TRUE(eventually([&] { return a_->log_count("event=page_held_while_hidden") == 1; }, 90s, 100ms)) << a_->log_tail();
  EXPECT_EQ(a_->log_count("event=page_released"), 1u);
  EXPECT_GE(descendants(a_->pid(), "WebKit").size(), 2u);

  // 4. Brought back, the request still has the focus on its buttons: Tab to Accept, Enter.
  ASSERT_TRUE(a_->activate(w));
  EXPECT_EQ(a_->log_count("event=page_recreated"), 1u);
  a_->press(XK_Tab);
  a_->press(XK_Return);
  ASSERT_TRUE(eventually([&] { return trusts(b, a_device); }, 30s, 200ms)) << "the pairing did not complete";
  EXPECT_TRUE(eventually([&] { return read_text(a_->data_dir() / "trusted_devices.json").find(b_device) != std::string::npos; }, 10s,
                         100ms));
  // B places A on its right and connects; B's mouse crosses to A and back with the window shown
  // (A's core keeps B on the side it came from).
  ASSERT_TRUE(b.invoke("configure_sharing_layout",
                       Json{{"layout", Json{{"revision", 1},
                                            {"placements", Json::array({Json{{"deviceId", a_device}, {"direction", "right"}, {"order", 0}}})}}}}));
  ASSERT_TRUE(b.invoke("connect_transport", Json{{"discoveryId", text(*a_seen, "id")}}));
  ASSERT_TRUE(eventually([&] { return sessions_in(b, "authenticated").size() == 1; }, 30s, 200ms))
      << base::json::dump_compact(b.transport_status());
  auto hands = in_netns(b.netns(), [&] { return tools::PhysicalInput::open(b.display()); });
  ASSERT_TRUE(hands) << hands.error();
  auto phase = [&] {
    auto st = b.invoke("sharing_status");
    return st ? text(*st, "phase") : std::string("unanswered");
  };
  auto push_until = [&](int dx, const char* want) {
    std::this_thread::sleep_for(700ms);  // past the must-leave time at an edge
    return eventually(
        [&] {
          (*hands)->move(dx, 0);
          (*hands)->sync();
          return phase() == want;
        },
        10s, 50ms);
  };
  ASSERT_TRUE(push_until(40, "remote")) << "B's mouse did not cross to A";
  ASSERT_TRUE(push_until(-40, "local")) << "control did not come back to B";
  a_->park_pointer();
  const std::string connected = a_->settled_pixels(w, 6s);
  ASSERT_FALSE(connected.empty());
  a_->keep_picture(w, root_ / "connected.png");
  EXPECT_FALSE(looks_alike(connected, unpaired)) << "the page shows nothing of the pairing";

  // 5. Let go again: B's mouse and keys still reach A and come back, the clipboard goes both ways.
  ASSERT_NO_FATAL_FAILURE(page_let_go(w, 2));
  {
    ASSERT_TRUE(push_until(40, "remote")) << "B's mouse did not cross to A";
    auto pointer = [&] {
      Window root, child;
      int x = 0, y = 0, wx = 0, wy = 0;
      unsigned mask = 0;
      XQueryPointer(a_->x(), DefaultRootWindow(a_->x()), &root, &child, &x, &y, &wx, &wy, &mask);
      return std::pair{x, y};
    };
    auto key_down = [&](unsigned code) {
      char keys[32];
      XQueryKeymap(a_->x(), keys);
      return (keys[code / 8] & (1 << (code % 8))) != 0;
    };
    const auto before = pointer();
    (*hands)->move(0, 30);
    (*hands)->sync();
    EXPECT_TRUE(eventually([&] { return pointer().second > before.second; }, 5s, 20ms)) << "no motion reached A";
    (*hands)->key(38, true);  // a
    (*hands)->sync();
    EXPECT_TRUE(eventually([&] { return key_down(38); }, 5s, 20ms)) << "no key reached A";
    (*hands)->key(38, false);
    (*hands)->sync();
    EXPECT_TRUE(eventually([&] { return !key_down(38); }, 5s, 20ms)) << "the key stayed down on A";
    EXPECT_TRUE(push_until(-40, "local")) << "control did not come back to B";
  }
  a_->park_pointer();
  auto clipboard_on = [&](bool on_a) {
    const std::string get = "xclip -selection clipboard -o";
    if (on_a) return a_->run(get).value_or("(nothing)");
    NetnsProcess p(b.netns(), {"sh", "-c", get}, {"DISPLAY=" + b.display()}, root_ / "b-clip.out", root_ / "b-clip.err");
    return p.wait_exit(10s) ? read_text(root_ / "b-clip.out") : std::string("(nothing)");
  };
  ASSERT_TRUE(a_->run("printf %s from-a | xclip -selection clipboard -i"));
  EXPECT_TRUE(eventually([&] { return clipboard_on(false) == "from-a"; }, 15s, 200ms)) << clipboard_on(false);
  {
    NetnsProcess copy(b.netns(), {"sh", "-c", "printf %s from-b | xclip -selection clipboard -i"}, {"DISPLAY=" + b.display()},
                      root_ / "b-copy.out", root_ / "b-copy.err");
    ASSERT_TRUE(copy.wait_exit(10s));
  }
  EXPECT_TRUE(eventually([&] { return clipboard_on(true) == "from-b"; }, 15s, 200ms)) << clipboard_on(true);
  EXPECT_TRUE(descendants(a_->pid(), "WebKit").empty()) << "the page came back on its own";

  // 6. The tray's Open item, then the window manager's restore: the page made again draws the
  // layout and status as they were.
  EXPECT_TRUE(a_->click_tray_item("Open Danvelo", [&] { return a_->wm_state(w) == NormalState; }));
  // From the first frame on, the window made again is the page's dark background, never white.
  std::vector<unsigned long> corners;
  EXPECT_TRUE(eventually(
      [&] {
        if (auto p = a_->corner_pixel(w)) corners.push_back(*p);
        return a_->log_count("[PERF] [3/3]") >= 3;
      },
      90s, 10ms));
  ASSERT_TRUE(a_->painted(3)) << a_->log_tail();
  ASSERT_FALSE(corners.empty());
  for (unsigned long p : corners) {
    const unsigned red = (p >> 16) & 0xff, green = (p >> 8) & 0xff, blue = p & 0xff;
    EXPECT_TRUE(red < 0x40 && green < 0x40 && blue < 0x40) << "a frame's background is #" << std::hex << p;
  }
  auto shows_as_before = [&](const char* picture) {
    if (eventually([&] { return looks_alike(a_->pixels(w), connected); }, 30s, 250ms)) return true;
    a_->keep_picture(w, root_ / picture);
    return false;
  };
  EXPECT_TRUE(shows_as_before("tray.png")) << "the tray's window shows another state (see " << root_ << ")";
  ASSERT_NO_FATAL_FAILURE(page_let_go(w, 3));
  ASSERT_TRUE(a_->activate(w));
  ASSERT_TRUE(a_->painted(4)) << a_->log_tail();
  EXPECT_TRUE(shows_as_before("restored.png")) << "the restored window shows another state (see " << root_ << ")";
  EXPECT_EQ(a_->log_count("event=page_recreated"), 3u);
  EXPECT_EQ(a_->log_count("bridge_call_failed"), 0u);
  EXPECT_EQ(a_->log_count("page_load_timeout"), 0u);
}

// The web process the re-created page starts never answers (its program replaced, in this test's
// own mount namespace, by one that only waits): the page does not load, and the watchdog says so.
TEST_F(TrayE2E, WatchdogReportsARecreatedPageThatDoesNotLoad) {
  a_->launch();
  ASSERT_TRUE(a_->painted(1)) << a_->log_tail();
  Window w = a_->window();
  ASSERT_NE(w, None);
  std::set<pid_t> web;
  ASSERT_TRUE(eventually([&] { return !(web = descendants(a_->pid(), "WebKitWeb")).empty(); }, 30s, 100ms));
  const fs::path program = fs::read_symlink("/proc/" + std::to_string(*web.begin()) + "/exe");
  const fs::path waits = root_ / "waits";
  std::ofstream(waits) << "#!/bin/sh\nexec sleep 600\n";
  fs::permissions(waits, fs::perms(0755));
  ASSERT_NO_FATAL_FAILURE(page_let_go(w, 1));
  // The program runs in the mount namespace `ip netns exec` made for it.
  ASSERT_TRUE(a_->run("nsenter --target " + std::to_string(a_->pid()) + " --mount -- mount --bind '" + waits.string() + "' '" +
                      program.string() + "'"))
      << "cannot replace " << program;
  ASSERT_TRUE(a_->activate(w));
  EXPECT_TRUE(eventually([&] { return a_->log_count("event=page_recreated") == 1; }, 10s, 50ms));
  EXPECT_TRUE(eventually([&] { return a_->log_count("event=page_load_timeout") == 1; }, 60s, 200ms)) << a_->log_tail();
  EXPECT_EQ(a_->log_count("[PERF] [3/3]"), 1u);
  // The program ends first: a web process that ends before it answered ends the program's web
  // view library with it.
  const std::set<pid_t> waiting = descendants(a_->pid(), "sleep");
  EXPECT_EQ(a_->stop_program(), "exit 0");
  for (pid_t p : waiting) ::kill(p, SIGKILL);
}

}  // namespace
