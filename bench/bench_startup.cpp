// Start-up of the program: time from process start to the front end's first painted frame
// (the "[PERF] [3/3]" line) and the proportional set size of the whole process tree (the
// program and its web processes) once it has settled, beside a bare WebKitGTK window with a
// trivial page measured the same way in the same run.
//
//   bench_startup [runs]      (as root: it runs everything in a private network namespace)
//
// Each run starts a fresh Xvfb (display :1190) with openbox and a private D-Bus session. It also
// prints the embedded front end's size (as stored, Brotli-compressed) and the load average
// before and after the runs, since other work on the machine moves both timings.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/embedded_assets.h"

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

// Parent of every process.
std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream stat(fs::path("/proc") / e->d_name / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state;
    pid_t ppid;
    if (rest >> state >> ppid) out[pid] = ppid;
  }
  closedir(d);
  return out;
}

std::vector<pid_t> tree(pid_t root) {
  auto p = parents();
  std::vector<pid_t> out{root};
  for (size_t i = 0; i < out.size(); ++i)
    for (auto& [pid, ppid] : p)
      if (ppid == out[i]) out.push_back(pid);
  return out;
}

// Pss of the tree in KiB.
uint64_t tree_pss_kib(pid_t root) {
  uint64_t total = 0;
  for (pid_t pid : tree(root)) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("Pss:", 0) == 0) total += std::stoull(line.substr(4));
  }
  return total;
}

void kill_tree(pid_t root) {
  auto pids = tree(root);
  for (pid_t pid : pids) kill(pid, SIGKILL);
  waitpid(root, nullptr, 0);
}

struct Sample {
  double first_paint_ms = 0;
  uint64_t pss_kib = 0;
};

// Starts `argv`, waits for a stdout line containing `marker`, settles and measures.
std::optional<Sample> measure(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& marker) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  auto start = Clock::now();
  pid_t pid = spawn(argv, env, fds[1]);
  close(fds[1]);
  if (pid < 0) return std::nullopt;
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  std::string out;
  std::optional<Sample> sample;
  while (Clock::now() - start < 90s) {
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<size_t>(n));
    if (out.find(marker) != std::string::npos) {
      sample = Sample{std::chrono::duration<double, std::milli>(Clock::now() - start).count(), 0};
      break;
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid) break;
    std::this_thread::sleep_for(2ms);
  }
  if (sample) {
    std::this_thread::sleep_for(2s);  // let the web processes settle
    sample->pss_kib = tree_pss_kib(pid);
  }
  close(fds[0]);
  kill_tree(pid);
  return sample;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void print_bundle() {
  size_t raw = 0, stored = 0;
  auto assets = danvelo::commands::ui_assets();
  for (const auto& a : assets) {
    raw += a.size;
    stored += a.brotli_size;
  }
  std::printf("front end: %zu files, %.1f KiB, %.1f KiB Brotli-compressed\n", assets.size(), raw / 1024.0, stored / 1024.0);
  for (const auto& a : assets) {
    std::string_view name = a.name;
    if (name.ends_with(".js") || name.ends_with(".css"))
      std::printf("  %-40s %8.1f KiB  %7.1f KiB\n", a.name, a.size / 1024.0, a.brotli_size / 1024.0);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
  const char* program = std::getenv("DANVELO_EXE") ? std::getenv("DANVELO_EXE") : DANVELO_EXE_DEFAULT;
  const char* bare = BARE_EXE;
  if (unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "bench_startup: needs root to run in a private network namespace\n");
    return 1;
  }
  std::system("ip link set lo up");

  const std::string display = ":1190";
  int xfds[2];
  if (pipe(xfds) != 0) return 1;
  pid_t xvfb = spawn({"Xvfb", display, "-noreset", "-displayfd", "1", "-screen", "0", "1600x900x24"}, {}, xfds[1]);
  close(xfds[1]);
  char ready[16];
  if (read(xfds[0], ready, sizeof ready) <= 0) {
    std::fprintf(stderr, "bench_startup: Xvfb did not start\n");
    return 1;
  }
  close(xfds[0]);
  pid_t wm = spawn({"openbox"}, {"DISPLAY=" + display}, -1);
  int dfds[2];
  if (pipe(dfds) != 0) return 1;
  pid_t bus = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, {}, dfds[1]);
  close(dfds[1]);
  std::string address;
  char c;
  while (read(dfds[0], &c, 1) == 1 && c != '\n') address.push_back(c);
  std::this_thread::sleep_for(500ms);

  std::string load_before = load_average();
  std::vector<double> app_ms, app_pss, bare_ms, bare_pss;
  for (int i = 0; i < runs; ++i) {
    fs::path home = fs::temp_directory_path() / ("danvelo-bench-" + std::to_string(getpid()) + "-" + std::to_string(i));
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    std::vector<std::string> env = {"DISPLAY=" + display, "DBUS_SESSION_BUS_ADDRESS=" + address, "HOME=" + home.string(),
                                    "XDG_DATA_HOME=" + (home / "data").string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                    "CHRONIK_DIR=" + (home / "logs").string()};
    if (auto s = measure({program}, env, "[PERF] [3/3]")) {
      app_ms.push_back(s->first_paint_ms);
      app_pss.push_back(static_cast<double>(s->pss_kib) / 1024.0);
    }
    if (auto s = measure({bare}, env, "FIRST_PAINT")) {
      bare_ms.push_back(s->first_paint_ms);
      bare_pss.push_back(static_cast<double>(s->pss_kib) / 1024.0);
    }
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  kill(bus, SIGTERM);
  kill(wm, SIGTERM);
  kill(xvfb, SIGTERM);
  if (app_ms.empty() || bare_ms.empty()) {
    std::fprintf(stderr, "bench_startup: a run did not reach its first paint\n");
    return 1;
  }
  print_bundle();
  std::printf("load average before %s, after %s\n", load_before.c_str(), load_average().c_str());
  std::printf("start-up to first paint, median of %d runs (process tree PSS after 2 s)\n", runs);
  std::printf("  %-22s %9.1f ms  %8.1f MiB\n", "danvelo", median(app_ms), median(app_pss));
  std::printf("  %-22s %9.1f ms  %8.1f MiB\n", "bare WebKitGTK page", median(bare_ms), median(bare_pss));
  std::printf("  %-22s %9.2fx     %8.2fx\n", "ratio", median(app_ms) / median(bare_ms), median(app_pss) / median(bare_pss));
  return 0;
}
