#pragma once
// Whole-program hosts for tests and benchmarks that run inside scripts/netns. Each NetnsHost is
// one danvelo-testhost in network mode in its own namespace (dvh1, dvh2, ...), with its own data
// folder and, when asked, its own Xvfb; the test drives it through the host's HTTP bridge.
//
//   auto a = NetnsHost::start({.netns = "dvh1", .data_dir = dir / "a", .xvfb = true});
//   auto id = a->invoke("device_identity");            // Result<Json>: the answer or its error
//   auto status = a->transport_status();                // GET /test/transport-status
//   a->pointer_handoff(session_id, 1);                   // POST /test/pointer-handoff
//   auto rec = XiRecorder::start(*b);                    // raw X input arriving on B's display
//   auto ids = pair_hosts(*a, *b);                       // find each other, pair by code
//   connect_paired(*a, *b, *ids);                        // A dials B; both authenticated
//
// The bridge listens on 127.0.0.1 of the host's namespace, so every request is made from a
// thread that has entered that namespace (in_netns). The programs are found through the
// environment: DANVELO_TESTHOST (danvelo-testhost) and DANVELO_XI_RECORD (danvelo-xi-record).
// Hosts are stopped with SIGTERM on destruction; their logs stay in data_dir (stdout.log,
// stderr.log) and log_tail() returns the end of them for failure messages.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace danvelo::testing {

using Json = base::json::Value;
using namespace std::chrono_literals;

// A data folder under the temp folder that no other run shares. Inside scripts/netns every run
// has the same process id, while the temp folder is the machine's.
inline std::filesystem::path unique_run_folder(const std::string& prefix) {
  std::random_device rd;
  return std::filesystem::temp_directory_path() / (prefix + std::to_string(rd()) + std::to_string(rd()));
}

// The hosts and addresses that scripts/netns made ("dvh1 dvh2 ...").
inline std::vector<std::string> netns_words(const char* variable) {
  std::vector<std::string> out;
  const char* text = std::getenv(variable);
  std::istringstream in(text ? text : "");
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Runs `fn` on a thread that has entered network namespace `netns`; sockets it opens stay there.
template <class F>
auto in_netns(const std::string& netns, F fn) -> decltype(fn()) {
  using R = decltype(fn());
  std::optional<R> out;
  std::thread t([&] {
    int fd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      if (fd >= 0) ::close(fd);
      if constexpr (std::is_constructible_v<R, std::unexpected<std::string>>) out.emplace(std::unexpected<std::string>("cannot enter " + netns));
      return;
    }
    ::close(fd);
    out.emplace(fn());
  });
  t.join();
  if (!out) {
    if constexpr (std::is_default_constructible_v<R>) return R{};
  }
  return std::move(*out);
}

// Polls `pred` every `step` until it holds or `limit` passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit, std::chrono::milliseconds step = 20ms) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(step);
  }
}

// A child process started with `ip netns exec NETNS argv...`, stdout and stderr to files (or
// stdout to a pipe when `pipe_stdout`), with extra environment entries. The stdout file starts
// empty; stderr is appended to.
class NetnsProcess {
 public:
  NetnsProcess(const std::string& netns, const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::filesystem::path& out_file, const std::filesystem::path& err_file, bool pipe_stdout = false,
               int extra_fd = -1) {
    int fds[2] = {-1, -1};
    if (pipe_stdout && ::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      if (pipe_stdout) {
        ::dup2(fds[1], 1);
      } else {
        int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out >= 0) ::dup2(out, 1);
      }
      int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (err >= 0) ::dup2(err, 2);
      if (extra_fd >= 0) ::dup2(extra_fd, 3);
      for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<std::string> full = {"ip", "netns", "exec", netns};
      full.insert(full.end(), argv.begin(), argv.end());
      std::vector<char*> args;
      for (auto& a : full) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp("ip", args.data());
      ::_exit(127);
    }
    if (pipe_stdout) {
      ::close(fds[1]);
      out_ = fds[0];
    }
  }
  NetnsProcess(const NetnsProcess&) = delete;
  NetnsProcess& operator=(const NetnsProcess&) = delete;
  ~NetnsProcess() {
    stop(5s);
    if (out_ >= 0) ::close(out_);
  }

  pid_t pid() const { return pid_; }
  bool running() { return pid_ > 0 && !reap(false); }
  // The whole process group (ip netns exec execs the program in place, so it is one process).
  void signal(int sig) const {
    if (pid_ > 0 && !exited_) ::kill(pid_, sig);
  }
  // SIGTERM, then SIGKILL after `grace`; true when it ended by the SIGTERM.
  bool stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0 || exited_) return true;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    if (eventually([&] { return reap(false); }, grace, 5ms)) return true;
    ::kill(pid_, SIGKILL);
    reap(true);
    return false;
  }
  void kill_hard() {
    if (pid_ <= 0 || exited_) return;
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  int exit_status() const { return status_; }
  bool exited() const { return exited_; }
  // Waits up to `limit` for the process to end by itself; true once it has ended.
  bool wait_exit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return true;
    return eventually([&] { return reap(false); }, limit, 5ms);
  }

  // One line of the piped standard output, waiting up to `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_ < 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  bool reap(bool block) {
    if (exited_) return true;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r == pid_) {
      exited_ = true;
      status_ = status;
    }
    return exited_;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::string buffer_;
};

// How a process ended, for assertions: "exit 0", "exit 101", "signal 11" ("still running" when
// it has not ended).
inline std::string exit_text(bool exited, int status) {
  if (!exited) return "still running";
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// The first sanitizer report in a program's standard error, from its headline on; empty when
// there is none.
inline std::string sanitizer_report(const std::string& stderr_text) {
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "WARNING: ThreadSanitizer"}) {
    auto at = stderr_text.find(mark);
    if (at != std::string::npos) return stderr_text.substr(at > 200 ? at - 200 : 0, 4000);
  }
  return {};
}

// A private Xvfb inside a namespace, on the first free display of [first, last].
class NetnsXvfb {
 public:
  static std::unique_ptr<NetnsXvfb> start(const std::string& netns, const std::filesystem::path& dir, int first, int last) {
    for (int n = first; n <= last; ++n) {
      int fds[2];
      if (::pipe(fds) != 0) return nullptr;
      std::string display = ":" + std::to_string(n);
      auto x = std::unique_ptr<NetnsXvfb>(new NetnsXvfb());
      x->process_ = std::make_unique<NetnsProcess>(
          netns, std::vector<std::string>{"Xvfb", display, "-screen", "0", "1280x720x24", "-noreset", "-nolisten", "tcp", "-displayfd", "3"},
          std::vector<std::string>{}, dir / "xvfb.log", dir / "xvfb.log", false, fds[1]);
      ::close(fds[1]);
      std::string got;
      pollfd p{fds[0], POLLIN, 0};
      while (got.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
        char buf[32];
        ssize_t r = ::read(fds[0], buf, sizeof buf);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
      }
      ::close(fds[0]);
      if (got.find('\n') == std::string::npos) continue;  // that display was taken
      x->display_ = display;
      return x;
    }
    return nullptr;
  }
  const std::string& display() const { return display_; }

 private:
  NetnsXvfb() = default;
  std::unique_ptr<NetnsProcess> process_;
  std::string display_;
};

struct NetnsHostOptions {
  std::string netns;                 // "dvh1"
  std::filesystem::path data_dir;    // the host's own folder (identity, trusted devices, logs)
  bool xvfb = true;                  // a private X server, with the X11 platform on it
  int display_first = 470;           // display numbers tried for the Xvfb
  std::vector<std::string> args;     // more arguments for danvelo-testhost
};

class NetnsHost {
 public:
  // Starts the host and waits for its ready line; nullptr (with the reason in `why`) on failure.
  static std::unique_ptr<NetnsHost> start(const NetnsHostOptions& options, std::string* why = nullptr) {
    auto fail = [&](std::string text) -> std::unique_ptr<NetnsHost> {
      if (why) *why = std::move(text);
      return nullptr;
    };
    const char* binary = std::getenv("DANVELO_TESTHOST");
    if (!binary) return fail("DANVELO_TESTHOST is not set");
    std::filesystem::create_directories(options.data_dir);
    auto host = std::unique_ptr<NetnsHost>(new NetnsHost());
    host->options_ = options;
    std::vector<std::string> env = {"XDG_DATA_HOME=" + options.data_dir.string(), "HOME=" + options.data_dir.string(),
                                    "CHRONIK_DIR=" + (options.data_dir / "Danvelo" / "logs").string(), "LANG=en_US.UTF-8"};
    std::vector<std::string> argv = {binary, "--network"};
    if (options.xvfb) {
      if (!host->xvfb_) host->xvfb_ = NetnsXvfb::start(options.netns, options.data_dir, options.display_first, options.display_first + 19);
      if (!host->xvfb_) return fail("Xvfb did not start in " + options.netns);
      env.push_back("DISPLAY=" + host->xvfb_->display());
      argv.insert(argv.end(), {"--platform", "x11"});
    }
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    host->env_ = env;
    host->argv_ = argv;
    if (auto r = host->launch(); !r) return fail(r.error());
    return host;
  }

  ~NetnsHost() { stop(); }

  const std::string& netns() const { return options_.netns; }
  const std::string& url() const { return url_; }
  const std::string& token() const { return token_; }
  uint16_t port() const { return port_; }
  std::string display() const { return xvfb_ ? xvfb_->display() : std::string(); }
  const std::filesystem::path& data_dir() const { return options_.data_dir; }
  NetnsProcess& process() { return *process_; }

  // POST /invoke/<name> with JSON arguments: the answer's result, or its error text.
  base::Result<Json> invoke(const std::string& name, const Json& args = Json::object()) const {
    return post("/invoke/" + name, args);
  }
  // The current transport status, or an empty object when the bridge did not answer.
  Json transport_status() const {
    auto r = get("/test/transport-status");
    return r ? *r : Json::object();
  }
  // Takes the input lease of a live session through the test route.
  base::Status pointer_handoff(const std::string& session_id, uint64_t epoch, uint8_t entry_edge = 1, double position = 0.5) const {
    auto r = post("/test/pointer-handoff", Json{{"sessionId", session_id}, {"epoch", epoch}, {"entryEdge", entry_edge}, {"position", position}});
    if (!r) return base::fail(r.error());
    return {};
  }

  base::Result<Json> post(const std::string& path, const Json& body, bool with_token = true) const {
    return request(true, path, base::json::dump_compact(body), with_token);
  }
  base::Result<Json> get(const std::string& path, bool with_token = true) const { return request(false, path, "", with_token); }

  // SIGTERM and wait; the Xvfb stays for a restart().
  bool stop(std::chrono::milliseconds grace = 10s) { return process_ ? process_->stop(grace) : true; }
  // Ends the host with `sig` (SIGTERM, SIGINT) and describes how it ended: "exit 0" for a clean
  // end, else the status, a killed host ("signal 9" after `grace`) or the sanitizer's report.
  // Without a process (or once ended) it describes the last end.
  std::string end_with(int sig, std::chrono::milliseconds grace = 20s) {
    if (!process_) return "exit 0";
    if (!process_->exited()) {
      process_->signal(sig);
      if (!process_->wait_exit(grace)) process_->kill_hard();
    }
    return exit_report();
  }
  // How the host ended (after end_with, stop or an exit_app), with any sanitizer report.
  std::string exit_report() const {
    if (!process_) return "exit 0";
    std::string text = exit_text(process_->exited(), process_->exit_status());
    std::string report = sanitizer_report(read_file(options_.data_dir / "stderr.log"));
    return report.empty() ? text : text + "\n" + report;
  }
  void kill_hard() {
    if (process_) process_->kill_hard();
    killed_ = true;
  }
  // Starts the program again on the same data folder and display.
  base::Status restart() {
    stop();
    killed_ = false;
    return launch();
  }

  // The program's log (every start on this data folder).
  std::string app_log() const { return read_file(options_.data_dir / "Danvelo" / "logs" / "app" / "app.log"); }
  // Empty when the last start's runtime ran out of work before it was stopped ("drained=true");
  // otherwise what happened instead, telling a host killed on purpose from one that did not drain.
  std::string exit_drain_failure() const {
    static constexpr std::string_view kLine = "event=runtime_stopped drained=";
    const std::string log = app_log();
    const auto start = log.rfind("event=app_started");
    const auto at = log.rfind(kLine);
    if (at != std::string::npos && (start == std::string::npos || at > start))
      return log.compare(at + kLine.size(), 4, "true") == 0 ? "" : "stopped its runtime with work still pending";
    return killed_ ? "was killed before its runtime could stop" : "ended without stopping its runtime";
  }
  // The last `bytes` of the log and of standard error, for failure messages.
  std::string log_tail(size_t bytes = 3000) const {
    auto tail = [bytes](std::string all) { return all.size() > bytes ? all.substr(all.size() - bytes) : all; };
    return "--- " + options_.netns + " log:\n" + tail(app_log()) + "\n--- stderr:\n" + tail(read_file(options_.data_dir / "stderr.log"));
  }

 private:
  NetnsHost() = default;

  static std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  base::Status launch() {
    // The ready line of an earlier start must not be read as this one's: the child truncates the
    // file only once it runs.
    std::error_code ec;
    std::filesystem::remove(options_.data_dir / "stdout.log", ec);
    process_ = std::make_unique<NetnsProcess>(options_.netns, argv_, env_, options_.data_dir / "stdout.log", options_.data_dir / "stderr.log");
    if (process_->pid() <= 0) return base::fail("fork failed");
    // The ready line "DANVELO_TESTHOST <url> <token>" is the last line written before serving.
    std::string line;
    bool ready = eventually(
        [&] {
          std::ifstream in(options_.data_dir / "stdout.log");
          for (std::string l; std::getline(in, l);)
            if (l.rfind("DANVELO_TESTHOST ", 0) == 0) line = l;
          return !line.empty();
        },
        15s, 10ms);
    if (!ready) return base::fail("danvelo-testhost did not get ready in " + options_.netns + ": " + log_tail(1000));
    std::istringstream in(line);
    std::string tag;
    in >> tag >> url_ >> token_;
    port_ = static_cast<uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1)));
    return {};
  }

  base::Result<Json> request(bool is_post, const std::string& path, const std::string& body, bool with_token) const {
    return in_netns(options_.netns, [&]() -> base::Result<Json> {
      httplib::Client client("127.0.0.1", port_);
      client.set_connection_timeout(5, 0);
      client.set_read_timeout(30, 0);
      httplib::Headers headers;
      if (with_token) headers.emplace("Authorization", "Bearer " + token_);
      auto res = is_post ? client.Post(path.c_str(), headers, body, "application/json") : client.Get(path.c_str(), headers);
      if (!res) return base::fail("no answer from " + options_.netns + " for " + path);
      auto parsed = base::json::parse_strict(res->body);
      if (!parsed || !parsed->is_object()) return base::fail("HTTP " + std::to_string(res->status) + ": " + res->body);
      if (parsed->contains("result")) return (*parsed)["result"];
      if (parsed->contains("error")) {
        const Json& e = (*parsed)["error"];
        return base::fail(e.is_string() ? e.get<std::string>() : base::json::dump_compact(e));
      }
      return base::fail("HTTP " + std::to_string(res->status) + ": " + res->body);
    });
  }

  NetnsHostOptions options_;
  std::unique_ptr<NetnsXvfb> xvfb_;
  std::unique_ptr<NetnsProcess> process_;
  std::vector<std::string> env_, argv_;
  std::string url_, token_;
  bool killed_ = false;  // kill_hard() ended the last start
  uint16_t port_ = 0;
};

// Reading the hosts' answers.
inline std::string text(const Json& v, const char* key) {
  return v.contains(key) && v[key].is_string() ? v[key].get<std::string>() : std::string();
}

inline std::vector<Json> sessions(const NetnsHost& h) {
  std::vector<Json> out;
  Json status = h.transport_status();
  if (status.contains("sessions"))
    for (const auto& s : status["sessions"]) out.push_back(s);
  return out;
}

inline std::vector<Json> sessions_in(const NetnsHost& h, const std::string& state) {
  std::vector<Json> out;
  for (auto& s : sessions(h))
    if (text(s, "state") == state) out.push_back(s);
  return out;
}

// The control frames `h` has received on its one authenticated session (0 without one).
inline uint64_t reliable_frames_received(const NetnsHost& h) {
  auto live = sessions_in(h, "authenticated");
  if (live.size() != 1 || !live[0]["metrics"].is_object()) return 0;
  return live[0]["metrics"]["reliableFramesReceived"].get<uint64_t>();
}

inline size_t active_count(const NetnsHost& h) {
  size_t n = 0;
  for (auto& s : sessions(h)) {
    auto st = text(s, "state");
    if (st == "connecting" || st == "authenticating" || st == "authenticated") ++n;
  }
  return n;
}

inline std::optional<Json> find_session(const NetnsHost& h, const std::string& id) {
  for (auto& s : sessions(h))
    if (text(s, "sessionId") == id) return s;
  return std::nullopt;
}

// The neighbour with device id `device` in a scan report, pairing-ready.
inline std::optional<Json> neighbour(const NetnsHost& h, const std::string& device) {
  auto report = h.invoke("scan_lan");
  if (!report || !report->contains("devices")) return std::nullopt;
  for (const auto& d : (*report)["devices"])
    if (text(d, "deviceId") == device && d.value("pairingReady", false)) return d;
  return std::nullopt;
}

inline bool trusts(const NetnsHost& h, const std::string& device) {
  auto status = h.invoke("pairing_status");
  if (!status || !status->contains("trustedDevices")) return false;
  for (const auto& d : (*status)["trustedDevices"])
    if (text(d, "deviceId") == device) return true;
  return false;
}

inline std::optional<Json> pairing_session(const NetnsHost& h, const std::string& direction) {
  auto status = h.invoke("pairing_status");
  if (!status || !status->contains("sessions")) return std::nullopt;
  for (const auto& s : (*status)["sessions"])
    if (text(s, "direction") == direction && text(s, "state") == "awaiting_confirmation" && !text(s, "verificationCode").empty())
      return s;
  return std::nullopt;
}

// What two paired hosts know of each other.
struct PairedHosts {
  std::string a_device, b_device;        // device ids
  std::string a_discovery, b_discovery;  // discovery ids as the other side lists them
};

// Waits until the two hosts list each other, pairs A with B by code and confirms on both sides.
inline base::Result<PairedHosts> pair_hosts(const NetnsHost& a, const NetnsHost& b) {
  auto a_identity = a.invoke("device_identity");
  auto b_identity = b.invoke("device_identity");
  if (!a_identity || !b_identity) return base::fail("device_identity failed");
  PairedHosts p{text(*a_identity, "deviceId"), text(*b_identity, "deviceId"), {}, {}};
  std::optional<Json> a_seen, b_seen;
  if (!eventually([&] { return (b_seen = neighbour(a, p.b_device)) && (a_seen = neighbour(b, p.a_device)); }, 20s, 100ms))
    return base::fail("the hosts did not list each other");
  p.a_discovery = text(*a_seen, "id");
  p.b_discovery = text(*b_seen, "id");
  if (auto r = a.invoke("start_pairing", Json{{"discoveryId", p.b_discovery}, {"pairingCode", nullptr}}); !r) return base::fail(r.error());
  std::optional<Json> out, in;
  if (!eventually([&] { return (out = pairing_session(a, "outgoing")) && (in = pairing_session(b, "incoming")); }, 10s))
    return base::fail("no pairing code on both sides");
  if (text(*out, "verificationCode") != text(*in, "verificationCode")) return base::fail("the pairing codes differ");
  if (auto r = a.invoke("confirm_pairing", Json{{"sessionId", text(*out, "sessionId")}}); !r) return base::fail(r.error());
  if (auto r = b.invoke("confirm_pairing", Json{{"sessionId", text(*in, "sessionId")}}); !r) return base::fail(r.error());
  if (!eventually([&] { return trusts(a, p.b_device) && trusts(b, p.a_device); }, 10s)) return base::fail("pairing did not complete");
  return p;
}

// A's connect to B (paired), until both list one authenticated session.
inline base::Status connect_paired(const NetnsHost& a, const NetnsHost& b, const PairedHosts& p) {
  if (auto r = a.invoke("connect_transport", Json{{"discoveryId", p.b_discovery}}); !r) return base::fail(r.error());
  if (!eventually([&] { return sessions_in(a, "authenticated").size() == 1 && sessions_in(b, "authenticated").size() == 1; }, 10s))
    return base::fail("the session did not authenticate on both sides");
  return {};
}

// The sharing service's phase on a host ("local", "remote", ...), or "unanswered".
inline std::string sharing_phase(const NetnsHost& h) {
  auto st = h.invoke("sharing_status");
  return st ? text(*st, "phase") : std::string("unanswered");
}

// A's layout with the device `right` alone on its right edge; the command's answer.
inline base::Result<Json> place_on_right(const NetnsHost& a, const std::string& right) {
  Json layout{{"revision", 1}, {"placements", Json::array({Json{{"deviceId", right}, {"direction", "right"}, {"order", 0}}})}};
  return a.invoke("configure_sharing_layout", Json{{"layout", layout}});
}

// A and B paired and connected, B placed on A's right edge.
inline base::Result<PairedHosts> pair_connect_right(const NetnsHost& a, const NetnsHost& b) {
  auto paired = pair_hosts(a, b);
  if (!paired) return paired;
  if (auto c = connect_paired(a, b, *paired); !c) return base::fail(c.error());
  if (auto placed = place_on_right(a, paired->b_device); !placed) return base::fail(placed.error());
  return paired;
}

// danvelo-xi-record on a host's display: the raw input events that reach its X server.
class XiRecorder {
 public:
  static std::unique_ptr<XiRecorder> start(const NetnsHost& host) {
    const char* binary = std::getenv("DANVELO_XI_RECORD");
    if (!binary || host.display().empty()) return nullptr;
    auto r = std::unique_ptr<XiRecorder>(new XiRecorder());
    r->process_ = std::make_unique<NetnsProcess>(host.netns(), std::vector<std::string>{binary},
                                                 std::vector<std::string>{"DISPLAY=" + host.display()}, "", host.data_dir() / "xi-record.log", true);
    auto first = r->process_->read_line(10s);
    if (!first || *first != "ready") return nullptr;
    return r;
  }

  // Whether a line read since the last clear() is accepted by `pred`, reading more for up to
  // `timeout`; the lines read stay in lines().
  bool wait_for(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout) {
    for (const auto& l : lines_)
      if (pred(l)) return true;
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto line = process_->read_line(left);
      if (!line) return false;
      lines_.push_back(*line);
      if (pred(*line)) return true;
    }
  }
  bool wait_for_line(const std::string& prefix, std::chrono::milliseconds timeout) {
    return wait_for([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, timeout);
  }
  // Forgets what has arrived so far.
  void clear() {
    while (process_->read_line(50ms)) {
    }
    lines_.clear();
  }
  const std::vector<std::string>& lines() const { return lines_; }
  // The next line as it arrives, or none within `timeout`; not kept in lines().
  std::optional<std::string> next_line(std::chrono::milliseconds timeout) { return process_->read_line(timeout); }

 private:
  XiRecorder() = default;
  std::unique_ptr<NetnsProcess> process_;
  std::vector<std::string> lines_;
};

}  // namespace danvelo::testing
