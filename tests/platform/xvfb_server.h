#pragma once
// A private Xvfb for tests and benchmarks: started with -noreset -displayfd on the first free
// display number of a range, two monitors made with xrandr --setmonitor, stopped on destruction.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace danvelo::testing {

class XvfbServer {
 public:
  // Tries display numbers first..last; `geometry` as Xvfb's -screen argument.
  static std::optional<XvfbServer> start(int first, int last, const std::string& geometry = "1920x1080x24") {
    for (int n = first; n <= last; ++n) {
      XvfbServer s;
      if (s.launch(n, geometry)) return s;
    }
    return std::nullopt;
  }

  XvfbServer(XvfbServer&& o) noexcept : pid_(o.pid_), name_(std::move(o.name_)) { o.pid_ = -1; }
  XvfbServer& operator=(XvfbServer&&) = delete;
  ~XvfbServer() { stop(); }

  const std::string& name() const { return name_; }  // ":401"

  // Runs `program args...` with DISPLAY set to this server; true when it exited 0.
  bool run(const std::vector<std::string>& argv) const {
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("DISPLAY=", 0) != 0) env_store.emplace_back(*e);
    env_store.push_back("DISPLAY=" + name_);
    std::vector<char*> envp, args;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> copy = argv;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // Monitor A: 960 x 1080 at 96 DPI on the left; monitor B: 960 x 1080 at 192 DPI on the right.
  bool make_two_monitors() const {
    return run({"xrandr", "--setmonitor", "A", "960/254x1080/286+0+0", "screen"}) &&
           run({"xrandr", "--setmonitor", "B", "960/127x1080/143+960+0", "none"});
  }

 private:
  XvfbServer() = default;

  bool launch(int n, const std::string& geometry) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      dup2(fds[1], 3);
      int devnull = ::open("/dev/null", O_WRONLY);
      if (devnull >= 0) {
        dup2(devnull, 1);
        dup2(devnull, 2);
      }
      std::string display = ":" + std::to_string(n);
      execlp("Xvfb", "Xvfb", display.c_str(), "-screen", "0", geometry.c_str(), "-noreset", "-nolisten", "tcp",
             "-displayfd", "3", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string got;
    pollfd p{fds[0], POLLIN, 0};
    while (got.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
      char buf[32];
      ssize_t r = read(fds[0], buf, sizeof buf);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    close(fds[0]);
    if (got.find('\n') == std::string::npos) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      return false;
    }
    pid_ = pid;
    name_ = ":" + std::to_string(n);
    return true;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace danvelo::testing
