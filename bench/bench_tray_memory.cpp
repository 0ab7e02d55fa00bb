// The program kept in the tray: the smaps_rollup of its whole process tree (the program and its
// web processes) 10 s after the page's first frame with the window shown, after 60 s minimised,
// and 10 s after it was shown again, the shown window being the reference of the same run. It
// also times the first frame after showing: from the restore to the "[PERF] [3/3]" line, and
// that line's own figure.
//
//   bench_tray_memory [minimised-seconds]      (as root: it runs in a private network namespace)
//
// Starts its own Xvfb (display :1191) with openbox, a tray host (trayer) and a private D-Bus session.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#undef Status

extern char** environ;

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, int out_fd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

struct Proc {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string name;
};

std::vector<Proc> processes() {
  std::vector<Proc> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid <= 0) continue;
    std::string text = read_text(fs::path("/proc") / e->d_name / "stat");
    size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state;
    Proc p{pid, 0, text.substr(open + 1, close - open - 1)};
    if (rest >> state >> p.parent) out.push_back(p);
  }
  closedir(d);
  return out;
}

std::vector<Proc> tree(pid_t root) {
  auto all = processes();
  std::vector<Proc> out;
  for (const auto& p : all)
    if (p.pid == root) out.push_back(p);
  for (size_t i = 0; i < out.size(); ++i)
    for (const auto& p : all)
      if (p.parent == out[i].pid) out.push_back(p);
  return out;
}

struct Figures {
  double rss = 0, pss = 0, pss_anon = 0;  // MiB
  long threads = 0;
};

Figures figures_of(pid_t pid) {
  Figures f;
  std::istringstream rollup(read_text("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  std::string line;
  auto mib = [](const std::string& l) { return std::stod(l.substr(l.find(':') + 1)) / 1024.0; };
  while (std::getline(rollup, line)) {
    if (line.starts_with("Rss:")) f.rss = mib(line);
    if (line.starts_with("Pss:")) f.pss = mib(line);
    if (line.starts_with("Pss_Anon:")) f.pss_anon = mib(line);
  }
  std::istringstream status(read_text("/proc/" + std::to_string(pid) + "/status"));
  while (std::getline(status, line))
    if (line.starts_with("Threads:")) f.threads = std::stol(line.substr(8));
  return f;
}

// Prints each process of the tree and the sum; returns the sum.
Figures report(const char* when, pid_t root) {
  std::printf("%s\n", when);
  Figures sum;
  int webkit = 0;
  for (const auto& p : tree(root)) {
    Figures f = figures_of(p.pid);
    if (f.rss == 0) continue;
    if (p.name.starts_with("WebKit")) ++webkit;
    std::printf("  %-18s Rss %7.1f MiB  Pss %7.1f MiB  Pss_Anon %6.1f MiB  threads %3ld\n", p.name.c_str(), f.rss, f.pss, f.pss_anon,
                f.threads);
    sum.rss += f.rss;
    sum.pss += f.pss;
    sum.pss_anon += f.pss_anon;
    sum.threads += f.threads;
  }
  std::printf("  %-18s Rss %7.1f MiB  Pss %7.1f MiB  Pss_Anon %6.1f MiB  threads %3ld  (web processes: %d)\n", "together", sum.rss,
              sum.pss, sum.pss_anon, sum.threads, webkit);
  return sum;
}

// Whether some window under `w` carries the atom `property` (an embedded tray icon has _XEMBED_INFO).
bool has_window_with(Display* d, Window w, Atom property) {
  int count = 0;
  Atom* props = XListProperties(d, w, &count);
  bool found = false;
  for (int i = 0; i < count && !found; ++i) found = props[i] == property;
  if (props) XFree(props);
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  if (!found && XQueryTree(d, w, &root, &parent, &children, &n))
    for (unsigned i = 0; i < n && !found; ++i) found = has_window_with(d, children[i], property);
  if (children) XFree(children);
  return found;
}

Window find_window(Display* d, Window w, const char* title) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    bool match = std::string(name) == title;
    XFree(name);
    XWindowAttributes a;
    if (match && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) return w;
  }
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) found = find_window(d, children[i], title);
  if (children) XFree(children);
  return found;
}

// Reads the program's output until `count` lines hold `marker` (or 90 s pass); the last such line.
std::string wait_for_line(int fd, std::string& out, const std::string& marker, size_t count) {
  auto deadline = Clock::now() + 90s;
  while (Clock::now() < deadline) {
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<size_t>(n));
    size_t seen = 0, at = 0, last = std::string::npos;
    for (at = out.find(marker); at != std::string::npos; at = out.find(marker, at + 1)) {
      ++seen;
      last = at;
    }
    if (seen >= count) return out.substr(last, out.find('\n', last) - last);
    std::this_thread::sleep_for(5ms);
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const int hidden_s = argc > 1 ? std::max(31, atoi(argv[1])) : 60;
  const char* program = std::getenv("DANVELO_EXE") ? std::getenv("DANVELO_EXE") : DANVELO_EXE_DEFAULT;
  if (unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "bench_tray_memory: needs root to run in a private network namespace\n");
    return 1;
  }
  std::system("ip link set lo up");
  const std::string display = ":1191";
  int xfds[2];
  if (pipe(xfds) != 0) return 1;
  pid_t xvfb = spawn({"Xvfb", display, "-noreset", "-displayfd", "1", "-screen", "0", "1600x900x24"}, {}, xfds[1]);
  close(xfds[1]);
  char ready[16];
  if (read(xfds[0], ready, sizeof ready) <= 0) {
    std::fprintf(stderr, "bench_tray_memory: Xvfb did not start\n");
    return 1;
  }
  close(xfds[0]);
  pid_t wm = spawn({"openbox"}, {"DISPLAY=" + display}, -1);
  // A tray host, as a user's panel is: the program's icon docks there.
  pid_t tray = spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"},
                     {"DISPLAY=" + display}, -1);
  int dfds[2];
  if (pipe(dfds) != 0) return 1;
  pid_t bus = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, {}, dfds[1]);
  close(dfds[1]);
  std::string address;
  char c;
  while (read(dfds[0], &c, 1) == 1 && c != '\n') address.push_back(c);
  std::this_thread::sleep_for(500ms);
  Display* x = XOpenDisplay(display.c_str());
  if (!x) return 1;
  for (int i = 0; i < 50 && XGetSelectionOwner(x, XInternAtom(x, "_NET_SYSTEM_TRAY_S0", False)) == 0; ++i)
    std::this_thread::sleep_for(100ms);
  const bool tray_host = XGetSelectionOwner(x, XInternAtom(x, "_NET_SYSTEM_TRAY_S0", False)) != 0;
  std::printf("tray host (trayer): %s\n", tray_host ? "holds the system tray" : "did not start; the icon has nowhere to dock");

  fs::path home = fs::temp_directory_path() / ("danvelo-bench-tray-" + std::to_string(getpid()));
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  std::vector<std::string> env = {"DISPLAY=" + display, "DBUS_SESSION_BUS_ADDRESS=" + address, "HOME=" + home.string(),
                                  "XDG_DATA_HOME=" + (home / "data").string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                  "CHRONIK_DIR=" + (home / "logs").string()};
  int fds[2];
  if (pipe(fds) != 0) return 1;
  pid_t app = spawn({program}, env, fds[1]);
  close(fds[1]);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  std::string out;
  int code = 1;
  do {
    if (wait_for_line(fds[0], out, "[PERF] [3/3]", 1).empty()) {
      std::fprintf(stderr, "bench_tray_memory: no first frame\n");
      break;
    }
    std::this_thread::sleep_for(10s);
    std::printf("the program's tray icon docked in the host: %s\n",
                has_window_with(x, DefaultRootWindow(x), XInternAtom(x, "_XEMBED_INFO", False)) ? "yes" : "no");
    Figures shown = report("window shown, 10 s after the first frame (the reference)", app);
    Window w = find_window(x, DefaultRootWindow(x), "Danvelo");
    if (!w) {
      std::fprintf(stderr, "bench_tray_memory: no window\n");
      break;
    }
    XIconifyWindow(x, w, DefaultScreen(x));
    XFlush(x);
    std::this_thread::sleep_for(std::chrono::seconds(hidden_s));
    char when[64];
    std::snprintf(when, sizeof when, "minimised for %d s", hidden_s);
    Figures hidden = report(when, app);
    // Shown again the way a pager does it.
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(x, "_NET_ACTIVE_WINDOW", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;
    auto restored = Clock::now();
    XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XFlush(x);
    std::string line = wait_for_line(fds[0], out, "[PERF] [3/3]", 2);
    double to_frame = std::chrono::duration<double, std::milli>(Clock::now() - restored).count();
    if (line.empty()) {
      std::fprintf(stderr, "bench_tray_memory: no first frame after showing\n");
      break;
    }
    std::this_thread::sleep_for(10s);
    Figures again = report("shown again, 10 s after its first frame", app);
    const std::string mark = "前端首帧渲染耗时: ";
    std::string own = line.find(mark) != std::string::npos ? line.substr(line.find(mark) + mark.size()) : line;
    std::printf("first frame after showing: %.0f ms from the restore to the [3/3] line; the line's own figure: %s\n", to_frame,
                own.substr(0, own.find(')')).c_str());
    std::printf("minimised / shown: Rss %.2fx  Pss_Anon %.2fx;  shown again / shown: Rss %.2fx  Pss_Anon %.2fx\n", hidden.rss / shown.rss,
                hidden.pss_anon / shown.pss_anon, again.rss / shown.rss, again.pss_anon / shown.pss_anon);
    code = 0;
  } while (false);
  kill(app, SIGTERM);
  waitpid(app, nullptr, 0);
  XCloseDisplay(x);
  kill(bus, SIGTERM);
  if (tray > 0) kill(tray, SIGTERM);
  kill(wm, SIGTERM);
  kill(xvfb, SIGTERM);
  std::error_code ec;
  fs::remove_all(home, ec);
  return code;
}
