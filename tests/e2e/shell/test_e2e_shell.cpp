// The real program under Xvfb + openbox: the window opens at its saved size, the page paints
// and its first command is answered, the close button is handed to the page, and a second
// launch activates the running instance. Runs in its own network namespace and D-Bus session
// (see CMakeLists.txt); displays :1100 to :1199 belong to these tests.
#include <gtest/gtest.h>
// Xlib after gtest: its macros (None, Bool, Status) would break gtest's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ready();
}

// A child process, ended (TERM, then KILL) when the object goes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& output = {}, int pass_fd = -1) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // `env` entries replace the inherited ones of their name; a bare NAME removes it.
    auto name_of = [](std::string_view e) { return e.substr(0, e.find('=')); };
    std::vector<std::string> env_copy;
    for (char** e = environ; *e; ++e) {
      bool replaced = false;
      for (const auto& x : env) replaced = replaced || name_of(x) == name_of(*e);
      if (!replaced) env_copy.emplace_back(*e);
    }
    for (const auto& e : env)
      if (e.find('=') != std::string::npos) env_copy.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string out = output.empty() ? std::string("/dev/null") : output.string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (pass_fd >= 0) posix_spawn_file_actions_adddup2(&actions, pass_fd, 3);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0 || status_) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = st;
      return false;
    }
    return true;
  }
  // The exit code once ended within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    if (!wait_until([this] { return !running(); }, limit)) return std::nullopt;
    if (status_ && WIFEXITED(*status_)) return WEXITSTATUS(*status_);
    return -1;
  }
  void stop() {
    if (!running()) return;
    kill(pid_, SIGTERM);
    if (!wait_exit(5s)) {
      kill(pid_, SIGKILL);
      wait_exit(5s);
    }
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class VirtualDisplay {
 public:
  explicit VirtualDisplay(int number) : name_(":" + std::to_string(number)) {
    int fds[2];
    if (pipe(fds) != 0) return;
    xvfb_ = std::make_unique<Child>(std::vector<std::string>{"Xvfb", name_, "-noreset", "-displayfd", "3", "-screen", "0", "1600x900x24"},
                                    std::vector<std::string>{}, fs::path{}, fds[1]);
    close(fds[1]);
    // Xvfb writes the display number when it accepts clients.
    std::string got;
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    wait_until(
        [&] {
          char buf[32];
          ssize_t n = read(fds[0], buf, sizeof buf);
          if (n > 0) got.append(buf, static_cast<size_t>(n));
          return got.find('\n') != std::string::npos;
        },
        30s);
    close(fds[0]);
    if (got.empty()) return;
    display_ = XOpenDisplay(name_.c_str());
    if (!display_) return;
    wm_ = std::make_unique<Child>(std::vector<std::string>{"openbox"}, std::vector<std::string>{"DISPLAY=" + name_});
    // openbox is ready once it owns the window-manager selection.
    Atom wm_sn = XInternAtom(display_, "WM_S0", False);
    wait_until([&] { return XGetSelectionOwner(display_, wm_sn) != None; }, 30s);
  }
  ~VirtualDisplay() {
    if (display_) XCloseDisplay(display_);
    wm_.reset();
    xvfb_.reset();
  }
  ::Display* x() const { return display_; }
  const std::string& name() const { return name_; }

  // The top-level client window titled `title`, or None.
  Window find_window(const std::string& title) {
    XSync(display_, False);
    return search(DefaultRootWindow(display_), title);
  }

  // WM_STATE of a client window: 1 normal, 3 iconic, 0 none.
  long wm_state(Window w) {
    Atom wm_state = XInternAtom(display_, "WM_STATE", False);
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    long state = 0;
    if (XGetWindowProperty(display_, w, wm_state, 0, 2, False, wm_state, &type, &format, &items, &after, &data) == Success && data &&
        items >= 1)
      state = reinterpret_cast<long*>(data)[0];
    if (data) XFree(data);
    return state;
  }

 private:
  Window search(Window w, const std::string& title) {
    char* name = nullptr;
    if (XFetchName(display_, w, &name) && name) {
      bool match = title == name;
      XFree(name);
      XWindowAttributes attrs;
      if (match && XGetWindowAttributes(display_, w, &attrs) && attrs.map_state == IsViewable) return w;
    }
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(display_, w, &root, &parent, &children, &n)) return None;
    Window found = None;
    for (unsigned int i = 0; i < n && found == None; ++i) found = search(children[i], title);
    if (children) XFree(children);
    return found;
  }

  std::string name_;
  std::unique_ptr<Child> xvfb_, wm_;
  ::Display* display_ = nullptr;
};

class ShellE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DANVELO_EXE") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) return;
    system("ip link set lo up >/dev/null 2>&1");
    display_ = new VirtualDisplay(1111);
  }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }
  void SetUp() override {
    if (!std::getenv("DANVELO_EXE") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "runs through ctest (private network namespace and D-Bus session)";
    if (std::string_view(std::getenv("DANVELO_E2E_HAVE_UI") ? std::getenv("DANVELO_E2E_HAVE_UI") : "0") != "1")
      GTEST_SKIP() << "the program was built without the embedded front end";
    ASSERT_TRUE(display_ && display_->x()) << "no virtual display";
    fs::create_directories(data_dir());
    fs::create_directories(home_ / "run");
    fs::permissions(home_ / "run", fs::perms::owner_all);
  }
  fs::path data_dir() const { return home_ / "data" / "com.quellworks.danvelo"; }
  fs::path app_log() const { return home_ / "logs" / "app" / "app.log"; }
  std::vector<std::string> env(const VirtualDisplay& display) const {
    return {"DISPLAY=" + display.name(), "HOME=" + home_.path().string(), "XDG_DATA_HOME=" + (home_ / "data").string(),
            "XDG_RUNTIME_DIR=" + (home_ / "run").string(), "CHRONIK_DIR=" + (home_ / "logs").string(), "LANG=en_US.UTF-8",
            "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "GTK_IM_MODULE", "XMODIFIERS", "LOCPATH", "LC_ALL", "LANGUAGE"};
  }
  std::unique_ptr<Child> launch(const std::vector<std::string>& args = {}, const VirtualDisplay* display = nullptr,
                                const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> argv{std::getenv("DANVELO_EXE")};
    argv.insert(argv.end(), args.begin(), args.end());
    auto name_of = [](std::string_view e) { return e.substr(0, e.find('=')); };
    std::vector<std::string> vars;
    for (auto& v : env(display ? *display : *display_)) {
      bool replaced = false;
      for (const auto& x : extra_env) replaced = replaced || name_of(x) == name_of(v);
      if (!replaced) vars.push_back(std::move(v));
    }
    vars.insert(vars.end(), extra_env.begin(), extra_env.end());
    return std::make_unique<Child>(argv, vars, home_ / "program.out");
  }
  bool log_has(const std::string& what) { return read_text(app_log()).find(what) != std::string::npos; }
  size_t log_count(const std::string& what) {
    std::string text = read_text(app_log());
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // The page painted its first frame and its command reached the core.
  void wait_for_first_paint(Child& app) {
    ASSERT_TRUE(wait_until([&] { return log_has("[PERF] [3/3]") || !app.running(); }, 90s))
        << read_text(app_log()) << read_text(home_ / "program.out");
    ASSERT_TRUE(app.running()) << read_text(home_ / "program.out");
  }
  Window main_window() {
    Window w = None;
    wait_until([&] { return (w = display_->find_window("Danvelo")) != None; }, 30s);
    return w;
  }

  static VirtualDisplay* display_;
  danvelo::testing::TempDir home_;
};

VirtualDisplay* ShellE2E::display_ = nullptr;

TEST_F(ShellE2E, OpensAtSavedSizeAndPagePaintsAndIsAnswered) {
  std::ofstream(data_dir() / "window_state.json") << R"({"schema_version":1,"width":1000,"height":800})";
  auto app = launch();
  wait_for_first_paint(*app);
  EXPECT_TRUE(log_has("size: 1000x800"));
  // The first paint may come before the load's end is logged.
  EXPECT_TRUE(wait_until([&] { return log_has("[webview] (thread=main) event=page_load_finished url=danvelo://localhost/index.html"); }, 30s));
  Window w = main_window();
  ASSERT_NE(w, None);
  XWindowAttributes attrs;
  ASSERT_TRUE(XGetWindowAttributes(display_->x(), w, &attrs));
  EXPECT_EQ(attrs.width, 1000);
  EXPECT_EQ(attrs.height, 800);
  // The page's queries were answered through the bridge, none failed.
  EXPECT_TRUE(wait_until([&] { return log_has("[PERF] Main process setup done"); }, 5s));
  EXPECT_EQ(log_count("bridge_call_failed"), 0u) << read_text(app_log());
}

TEST_F(ShellE2E, CloseButtonIsHandedToThePage) {
  auto app = launch();
  wait_for_first_paint(*app);
  Window w = main_window();
  ASSERT_NE(w, None);
  Atom protocols = XInternAtom(display_->x(), "WM_PROTOCOLS", False);
  Atom del = XInternAtom(display_->x(), "WM_DELETE_WINDOW", False);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = protocols;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(del);
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(display_->x(), w, False, NoEventMask, &ev);
  XFlush(display_->x());
  // The close saves the size at once and is cancelled; the page gets the event and, with
  // nothing running, asks the program to exit.
  ASSERT_TRUE(wait_until([&] { return fs::exists(data_dir() / "window_state.json"); }, 30s)) << read_text(app_log());
  EXPECT_EQ(read_text(data_dir() / "window_state.json"), R"({"schema_version":1,"width":1180,"height":700})");
  EXPECT_EQ(app->wait_exit(30s), 0) << read_text(app_log());
  EXPECT_EQ(log_count("bridge_event_dropped name=window-close-requested"), 0u) << read_text(app_log());
  EXPECT_EQ(log_count("bridge_call_failed"), 0u) << read_text(app_log());
}

TEST_F(ShellE2E, SecondLaunchActivatesTheRunningInstance) {
  auto first = launch();
  wait_for_first_paint(*first);
  Window w = main_window();
  ASSERT_NE(w, None);
  XIconifyWindow(display_->x(), w, DefaultScreen(display_->x()));
  XFlush(display_->x());
  ASSERT_TRUE(wait_until([&] { return display_->wm_state(w) == IconicState; }, 30s));

  auto second = launch();
  EXPECT_EQ(second->wait_exit(60s), 0) << read_text(home_ / "program.out");
  EXPECT_TRUE(wait_until([&] { return display_->wm_state(w) == NormalState; }, 30s));
  EXPECT_TRUE(first->running());
  // Only the first process ran the start-up sequence.
  EXPECT_EQ(log_count("[PERF] Main process setup starting"), 1u);
  EXPECT_GE(log_count("[PERF] [1/3]"), 4u);  // two lines from each process
}

TEST_F(ShellE2E, RegistersItsSchemeAndALinkReachesTheRunningInstance) {
  auto first = launch();
  wait_for_first_paint(*first);
  // The desktop entry of the scheme, in the user's applications folder.
  EXPECT_NE(read_text(home_ / "data" / "applications" / "com.quellworks.danvelo.desktop").find("MimeType=x-scheme-handler/danvelo;"),
            std::string::npos);
  EXPECT_EQ(log_count("Failed to register deep link schemes"), 0u) << read_text(app_log());
  Window w = main_window();
  ASSERT_NE(w, None);
  XIconifyWindow(display_->x(), w, DefaultScreen(display_->x()));
  XFlush(display_->x());
  ASSERT_TRUE(wait_until([&] { return display_->wm_state(w) == IconicState; }, 30s));

  // Any other link is logged without its query and changes nothing.
  auto other = launch({"danvelo://login/callback?code=s3cret"});
  EXPECT_EQ(other->wait_exit(60s), 0) << read_text(home_ / "program.out");
  EXPECT_TRUE(wait_until([&] { return log_has("[deep_link] (thread=main) event=deep_link_ignored scheme=danvelo host=login"); }, 30s))
      << read_text(app_log());
  EXPECT_EQ(display_->wm_state(w), IconicState);
  EXPECT_FALSE(log_has("s3cret"));

  // The focus link brings the window forward.
  auto focus = launch({"danvelo://focus"});
  EXPECT_EQ(focus->wait_exit(60s), 0) << read_text(home_ / "program.out");
  EXPECT_TRUE(wait_until([&] { return display_->wm_state(w) == NormalState; }, 30s)) << read_text(app_log());
  EXPECT_EQ(log_count("[deep_link] (thread=main) event=deep_link_focus"), 1u);
  EXPECT_TRUE(first->running());
  EXPECT_EQ(log_count("[PERF] Main process setup starting"), 1u);
}

// Pointer and keys through XTest, as a user's.
void click_at(::Display* d, int x, int y) {
  XTestFakeMotionEvent(d, DefaultScreen(d), x, y, 0);
  XTestFakeButtonEvent(d, 1, True, 0);
  XTestFakeButtonEvent(d, 1, False, 0);
  XFlush(d);
}
void press_key(::Display* d, KeySym sym) {
  KeyCode code = XKeysymToKeycode(d, sym);
  XTestFakeKeyEvent(d, code, True, 0);
  XTestFakeKeyEvent(d, code, False, 0);
  XFlush(d);
  std::this_thread::sleep_for(30ms);
}

// The pixels of the window (or of a band of it), or empty when they cannot be read.
std::string window_pixels(::Display* d, Window w, int top = 0, int height = 0) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return {};
  if (height <= 0 || top + height > a.height) height = a.height - top;
  XImage* image = XGetImage(d, w, 0, top, static_cast<unsigned>(a.width), static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (!image) return {};
  std::string bytes(image->data, static_cast<size_t>(image->bytes_per_line) * static_cast<size_t>(image->height));
  XDestroyImage(image);
  return bytes;
}

// The client area's top-left corner on the screen.
std::pair<int, int> window_origin(::Display* d, Window w) {
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  return {x, y};
}

// The web processes (named "WebKit…") descended from `pid`.
std::set<pid_t> webkit_processes(pid_t pid) {
  std::map<pid_t, std::pair<pid_t, std::string>> procs;  // pid -> (parent, name)
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_text(e.path() / "stat");
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t parent = 0;
    rest >> state >> parent;
    procs[std::stoi(name)] = {parent, stat.substr(open + 1, close - open - 1)};
  }
  std::set<pid_t> out;
  for (const auto& [p, info] : procs) {
    if (!info.second.starts_with("WebKit")) continue;
    for (pid_t up = info.first; up > 1; up = procs.contains(up) ? procs[up].first : 0)
      if (up == pid) {
        out.insert(p);
        break;
      }
  }
  return out;
}

// The label's item id in the tray's exported menu (dbusmenu), or none.
std::optional<int> tray_item_id(const std::string& label) {
  FILE* p = popen("gdbus call --session --dest com.quellworks.danvelo --object-path /org/ayatana/NotificationItem/main_tray/Menu "
                  "--method com.canonical.dbusmenu.GetLayout -- 0 -1 '[\"label\"]' 2>&1",
                  "r");
  if (!p) return std::nullopt;
  std::string layout;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) layout.append(buf, n);
  pclose(p);
  const std::string tail = ", {'label': <'" + label + "'>}";
  auto at = layout.find(tail);
  if (at == std::string::npos) return std::nullopt;
  auto open = layout.rfind('(', at);
  if (open == std::string::npos) return std::nullopt;
  return std::atoi(layout.c_str() + open + 1);
}

// Clicks the tray menu's item `label`; a click the menu refuses (it is exported a moment after
// the indicator) is sent again.
bool click_tray_item(const std::string& label, const std::function<bool()>& done) {
  return wait_until(
      [&] {
        if (done()) return true;
        auto item = tray_item_id(label);
        if (!item) return false;
        std::string call = "gdbus call --session --dest com.quellworks.danvelo --object-path "
                           "/org/ayatana/NotificationItem/main_tray/Menu --method com.canonical.dbusmenu.Event " +
                           std::to_string(*item) + " clicked '<int32 0>' 0 >/dev/null 2>&1";
        return system(call.c_str()) == 0;
      },
      10s);
}

TEST_F(ShellE2E, TrayQuitSigtermAndSigintEachEndWithStatusZeroAfterTheServicesStop) {
  for (const char* how : {"tray", "SIGTERM", "SIGINT"}) {
    SCOPED_TRACE(how);
    const size_t stopped_before = log_count("event=shutdown_services_stopped");
    const size_t painted_before = log_count("[PERF] [3/3]");
    auto app = launch();
    ASSERT_TRUE(wait_until([&] { return log_count("[PERF] [3/3]") > painted_before || !app->running(); }, 90s));
    ASSERT_TRUE(app->running()) << read_text(home_ / "program.out");
    if (std::string_view(how) == "tray") {
      // A click the menu refuses (it is exported a moment after the indicator) is sent again.
      std::string answer;
      ASSERT_TRUE(wait_until(
          [&] {
            if (!app->running()) return true;  // quit before its answer came back
            auto quit = tray_item_id("Quit");
            if (!quit) return false;
            std::string call = "gdbus call --session --dest com.quellworks.danvelo --object-path "
                               "/org/ayatana/NotificationItem/main_tray/Menu --method com.canonical.dbusmenu.Event " +
                               std::to_string(*quit) + " clicked '<int32 0>' 0 2>&1";
            FILE* p = popen(call.c_str(), "r");
            if (!p) return false;
            answer.clear();
            char buf[512];
            while (size_t n = fread(buf, 1, sizeof buf, p)) answer.append(buf, n);
            return pclose(p) == 0;
          },
          10s))
          << answer;
    } else {
      kill(app->pid(), std::string_view(how) == "SIGTERM" ? SIGTERM : SIGINT);
    }
    EXPECT_EQ(app->wait_exit(30s), 0) << read_text(home_ / "program.out");
    EXPECT_EQ(log_count("event=shutdown_services_stopped"), stopped_before + 1) << read_text(app_log());
  }
}

TEST_F(ShellE2E, LosingTheDisplayEndsInOrderWithStatusOne) {
  // A display of its own, ended while the program runs (a logout, a display server that dies).
  auto display = std::make_unique<VirtualDisplay>(1112);
  ASSERT_NE(display->x(), nullptr) << "no virtual display";
  auto app = launch({}, display.get());
  ASSERT_TRUE(wait_until([&] { return log_has("[PERF] [3/3]") || !app->running(); }, 90s)) << read_text(home_ / "program.out");
  ASSERT_TRUE(app->running()) << read_text(home_ / "program.out");
  display.reset();
  EXPECT_EQ(app->wait_exit(60s), 1) << read_text(home_ / "program.out") << read_text(app_log());
  const std::string out = read_text(home_ / "program.out");
  EXPECT_EQ(out.find("terminate called"), std::string::npos) << out;
  EXPECT_NE(out.find("the connection to the display was lost"), std::string::npos) << out;
  // The same end as an exit request: the sessions and services stop, then the runtime.
  EXPECT_EQ(log_count("event=display_lost "), 1u) << read_text(app_log());
  EXPECT_EQ(log_count("event=shutdown_services_stopped"), 1u) << read_text(app_log());
  EXPECT_EQ(log_count("event=runtime_stopped"), 1u) << read_text(app_log());
}

TEST_F(ShellE2E, TestHostLosingItsDisplayEndsInOrderWithStatusOne) {
  auto display = std::make_unique<VirtualDisplay>(1113);
  ASSERT_NE(display->x(), nullptr) << "no virtual display";
  auto host = std::make_unique<Child>(std::vector<std::string>{std::getenv("DANVELO_TESTHOST"), "--platform", "x11"}, env(*display),
                                      home_ / "host.out");
  ASSERT_TRUE(wait_until([&] { return read_text(home_ / "host.out").find("DANVELO_TESTHOST ") != std::string::npos || !host->running(); }, 60s));
  ASSERT_TRUE(host->running()) << read_text(home_ / "host.out");
  display.reset();
  EXPECT_EQ(host->wait_exit(60s), 1) << read_text(home_ / "host.out") << read_text(app_log());
  EXPECT_EQ(read_text(home_ / "host.out").find("terminate called"), std::string::npos) << read_text(home_ / "host.out");
  EXPECT_EQ(log_count("event=display_lost"), 1u) << read_text(app_log());
  EXPECT_EQ(log_count("event=shutdown_services_stopped"), 1u) << read_text(app_log());
}

TEST_F(ShellE2E, StartFailureEndsWithCode101AndTheText) {
  // The data folder is a regular file: the identity cannot be created and start-up aborts.
  fs::remove_all(data_dir());
  std::ofstream(data_dir()) << "not a folder";
  auto app = launch();
  EXPECT_EQ(app->wait_exit(90s), 101);
  std::string out = read_text(home_ / "program.out");
  EXPECT_NE(out.find("Failed to initialize Danvelo runtime: "), std::string::npos) << out;
}

// A Chinese desktop: GTK picks its X input method module for zh when nothing is configured. Without
// an input method, and once with GTK's simple context configured, the picker's search field takes
// typed keys and the window still answers (the close button reaches the page, which exits).
TEST_F(ShellE2E, ChineseDesktopTextFieldTakesTypedKeysAndTheWindowStillAnswers) {
  const fs::path locales = home_ / "locale";
  fs::create_directories(locales);
  (void)system(("localedef -i zh_CN -f UTF-8 '" + (locales / "zh_CN.UTF-8").string() + "' >/dev/null 2>&1").c_str());
  ASSERT_TRUE(fs::exists(locales / "zh_CN.UTF-8" / "LC_CTYPE")) << "localedef made no locale";
  struct Case {
    const char* im;  // the configuration, or a bare name that removes it
    const char* logged;
  };
  const Case cases[] = {{"GTK_IM_MODULE", "simple_context=true composite=false"},
                        {"GTK_IM_MODULE=gtk-im-context-simple", "simple_context=false composite=false"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.im);
    const size_t painted = log_count("[PERF] [3/3]");
    auto app = launch({}, nullptr, {"LANG=zh_CN.UTF-8", "LOCPATH=" + locales.string(), c.im});
    ASSERT_TRUE(wait_until([&] { return log_count("[PERF] [3/3]") > painted || !app->running(); }, 90s)) << read_text(app_log());
    ASSERT_TRUE(app->running()) << read_text(home_ / "program.out");
    EXPECT_TRUE(log_has(std::string("event=input_method ") + c.logged)) << read_text(app_log());
    Window w = main_window();
    ASSERT_NE(w, None);
    ::Display* d = display_->x();
    XWindowAttributes attrs;
    ASSERT_TRUE(XGetWindowAttributes(d, w, &attrs));
    auto [x, y] = window_origin(d, w);
    // The stage's top card opens the picker; Tab moves from its panel past the close button to
    // the search field. The field's band of the window (the picker's layout in Chinese) shows what
    // was typed; the picker's scan text lies below it.
    const int band_top = 280, band_height = 50;
    auto band = [&] { return window_pixels(d, w, band_top, band_height); };
    auto settled = [&] {
      return wait_until(
          [&] {
            std::string a = window_pixels(d, w);
            std::this_thread::sleep_for(500ms);
            std::string b = window_pixels(d, w);
            std::this_thread::sleep_for(500ms);
            return !a.empty() && a == b && b == window_pixels(d, w);
          },
          30s);
    };
    const std::string home_band = band();
    click_at(d, x + attrs.width / 2, y + 157);
    ASSERT_TRUE(wait_until([&] { return band() != home_band; }, 30s)) << "the picker did not open";
    ASSERT_TRUE(settled());
    // A focused field blinks its caret: the band's looks over two blink periods.
    auto looks = [&] {
      std::set<std::string> seen;
      for (int i = 0; i < 8; ++i, std::this_thread::sleep_for(250ms)) seen.insert(band());
      return seen;
    };
    auto new_look = [&](const std::set<std::string>& old) { return wait_until([&] { return !old.contains(band()); }, 30s); };
    press_key(d, XK_Tab);
    press_key(d, XK_Tab);
    const std::set<std::string> empty_field = looks();
    for (KeySym k : {XK_a, XK_b, XK_c}) press_key(d, k);
    EXPECT_TRUE(new_look(empty_field)) << "typed keys never appeared";
    // The window still answers: Escape closes the picker, and the close button reaches the page.
    const std::set<std::string> typed = looks();
    press_key(d, XK_Escape);
    EXPECT_TRUE(new_look(typed)) << "the picker stayed open";
    Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
    Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = protocols;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(del);
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &ev);
    XFlush(d);
    EXPECT_EQ(app->wait_exit(30s), 0) << "the page no longer answers";
  }
}

// The web view's own storage (local storage, caches) is the user's alone after a start.
TEST_F(ShellE2E, WebStorageIsPrivate) {
  auto app = launch();
  wait_for_first_paint(*app);
  kill(app->pid(), SIGTERM);
  EXPECT_EQ(app->wait_exit(30s), 0);
  auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::symlink_status(p).permissions()) & 0777u; };
  size_t files = 0;
  for (const fs::path& root : {home_ / "data" / "danvelo", home_ / ".cache" / "danvelo"}) {
    ASSERT_TRUE(fs::is_directory(root)) << root;
    EXPECT_EQ(mode(root), 0700u) << root;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_symlink()) continue;
      if (e.is_directory()) {
        EXPECT_EQ(mode(e.path()), 0700u) << e.path();
      }
      if (e.is_regular_file()) {
        EXPECT_EQ(mode(e.path()), 0600u) << e.path();
        ++files;
      }
    }
  }
  EXPECT_GT(files, 0u);  // the page stored something
}

// Minimised for 30 s, the window lets its page go and both web processes end; a second start, the
// tray's Open item and the window manager's restore each make the page again, painted at once.
TEST_F(ShellE2E, HiddenWindowLetsItsPageGoAndEachWayBackMakesItAgain) {
  auto app = launch();
  wait_for_first_paint(*app);
  Window w = main_window();
  ASSERT_NE(w, None);
  ::Display* d = display_->x();
  ASSERT_TRUE(wait_until([&] { return webkit_processes(app->pid()).size() >= 2; }, 30s));
  const std::vector<std::pair<std::string, std::function<void()>>> ways = {
      {"second start",
       [&] {
         auto second = launch();
         EXPECT_EQ(second->wait_exit(60s), 0) << read_text(home_ / "program.out");
       }},
      {"tray",
       [&] { EXPECT_TRUE(click_tray_item("Open Danvelo", [&] { return display_->wm_state(w) == NormalState; })); }},
      {"window manager",
       [&] {
         XEvent ev{};
         ev.xclient.type = ClientMessage;
         ev.xclient.window = w;
         ev.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
         ev.xclient.format = 32;
         ev.xclient.data.l[0] = 2;  // from a pager
         XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
         XFlush(d);
       }},
  };
  size_t round = 0;
  for (const auto& [how, bring_back] : ways) {
    SCOPED_TRACE(how);
    ++round;
    XIconifyWindow(d, w, DefaultScreen(d));
    XFlush(d);
    ASSERT_TRUE(wait_until([&] { return display_->wm_state(w) == IconicState; }, 30s));
    ASSERT_TRUE(wait_until([&] { return log_count("event=page_released") == round; }, 90s)) << read_text(app_log());
    EXPECT_TRUE(wait_until([&] { return webkit_processes(app->pid()).empty(); }, 30s)) << "web processes left";
    const size_t painted = log_count("[PERF] [3/3]");
    bring_back();
    EXPECT_TRUE(wait_until([&] { return display_->wm_state(w) == NormalState; }, 30s));
    EXPECT_TRUE(wait_until([&] { return log_count("[PERF] [3/3]") > painted; }, 60s)) << read_text(app_log());
    EXPECT_EQ(log_count("event=page_recreated"), round);
    EXPECT_GE(webkit_processes(app->pid()).size(), 2u);
  }
  EXPECT_TRUE(app->running());
  EXPECT_EQ(log_count("bridge_call_failed"), 0u) << read_text(app_log());
  EXPECT_EQ(log_count("page_load_timeout"), 0u) << read_text(app_log());
}

}  // namespace
