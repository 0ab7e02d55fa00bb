// An idle test host's wake-ups and CPU time: every thread's context switches (voluntary and
// nonvoluntary, /proc/PID/task/*/status) and their time on a CPU (/proc/PID/task/*/schedstat, in
// nanoseconds: the clock-tick figures of /proc/PID/stat charge a whole tick to a thread that
// happens to run when it falls, which for a few short wake-ups a second is mostly chance) over a
// window, for a host alone, then for a connected, idle pair (A dialled B; nothing moves), then for
// the pair while A controls B at rest.
// Beside it, in the same window, a bare thread of this program that sleeps on a 250 ms timer:
// the floor. Each host runs in network mode on a private Xvfb with the X11 platform.
// Targets: alone <= 5 wake-ups/s, <= 25 wake-ups/s per host in every other state; CPU <= 0.26 % per
// host in every state, printed beside the bare thread's CPU in the same window.
// Each CPU figure is also shown per wake-up, beside the bare thread's, which is what one costs here.
// The nonvoluntary part is shown beside: on one machine, a host's thread is often preempted by the
// peer's thread that its own packet woke on the same CPU, which separate computers do not see. So
// the pair is measured twice: sharing every CPU, and with each host's threads held to a half of
// the CPUs of its own (as on two computers: halves of the CPUs this program was started with).
// Last, A takes control of B and nothing moves ("controlled, at rest"): B holds the input lease.
// Beside the pair, a bare exchange between two threads of this program, one in each host's network
// namespace: the heartbeat's four UDP datagrams every 250 ms (57 bytes, an 81-byte answer, 63, a
// 41-byte acknowledgement), with blocking sockets and nothing else. It costs what the machine
// charges for those wake-ups and that simulated network's path, which the hosts pay too.
// Usage: scripts/netns --hosts 2 bench_idle_wakeups [--seconds S] [--pair-only]   (S per window, default 60)
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/netns_host.h"

using namespace danvelo;
using namespace danvelo::testing;
using namespace std::chrono;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

uint64_t field(const std::string& status, const std::string& name) {
  auto at = status.find(name + ":");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + name.size() + 1));
}

// Per thread: id -> name, switches and time on a CPU.
struct Switches {
  uint64_t all = 0;
  uint64_t nonvoluntary = 0;
  uint64_t cpu_ns = 0;
};
struct Sample {
  std::map<int, std::pair<std::string, Switches>> threads;
};

Sample sample(pid_t pid, int only_tid = 0) {
  Sample s;
  std::string base = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(base.c_str())) {
    while (dirent* e = ::readdir(d)) {
      int tid = std::atoi(e->d_name);
      if (tid <= 0 || (only_tid && tid != only_tid)) continue;
      std::string dir = base + "/" + e->d_name;
      auto status = slurp(dir + "/status");
      std::string name = slurp(dir + "/comm");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      const uint64_t nonvoluntary = field(status, "nonvoluntary_ctxt_switches");
      uint64_t cpu_ns = 0;
      std::istringstream(slurp(dir + "/schedstat")) >> cpu_ns;
      s.threads[tid] = {name, {field(status, "voluntary_ctxt_switches") + nonvoluntary, nonvoluntary, cpu_ns}};
    }
    ::closedir(d);
  }
  return s;
}

struct Figures {
  double wakeups_per_s = 0, preempted_per_s = 0, cpu_percent = 0, cpu_us_per_wakeup = 0;
  struct Name {
    std::string name;
    double per_s = 0;
    std::vector<double> threads;  // each thread of that name, busiest first, when more than one
  };
  std::vector<Name> by_name;  // per thread name (threads inherit their creator's), busiest first
};

Figures compare(const Sample& a, const Sample& b, double seconds, bool with_cpu) {
  Figures f;
  std::map<std::string, std::vector<double>> names;
  uint64_t total = 0, preempted = 0, cpu_ns = 0;
  for (const auto& [tid, t] : b.threads) {
    auto it = a.threads.find(tid);
    const Switches before = it == a.threads.end() ? Switches{} : it->second.second;
    uint64_t d = t.second.all - before.all;
    total += d;
    preempted += t.second.nonvoluntary - before.nonvoluntary;
    cpu_ns += t.second.cpu_ns - before.cpu_ns;
    names[t.first].push_back(static_cast<double>(d) / seconds);
  }
  f.wakeups_per_s = static_cast<double>(total) / seconds;
  f.preempted_per_s = static_cast<double>(preempted) / seconds;
  if (with_cpu) f.cpu_percent = 100.0 * static_cast<double>(cpu_ns) / 1e9 / seconds;
  if (with_cpu && total > 0) f.cpu_us_per_wakeup = static_cast<double>(cpu_ns) / 1e3 / static_cast<double>(total);
  for (auto& [n, v] : names) {
    double sum = 0;
    for (double x : v) sum += x;
    if (sum < 0.05) continue;
    std::sort(v.begin(), v.end(), std::greater<>());
    f.by_name.push_back({n, sum, v.size() > 1 ? v : std::vector<double>{}});
  }
  std::sort(f.by_name.begin(), f.by_name.end(), [](const auto& x, const auto& y) { return x.per_s > y.per_s; });
  return f;
}

// CPU per host, in every state.
constexpr double kCpuTargetPercent = 0.26;

// A host's line against its wake-up target and the CPU target, beside `bare` (the bare thread in
// the same window); without `bare`, the bare thread's own line.
void print(const char* name, const Figures& f, double target = 0, const Figures* bare = nullptr) {
  std::printf("%-26s %7.1f wake-ups/s", name, f.wakeups_per_s);
  std::printf("  CPU %.3f %% (%.0f us a wake-up)", f.cpu_percent, f.cpu_us_per_wakeup);
  std::printf("  (nonvoluntary %.1f/s)", f.preempted_per_s);
  if (bare)
    std::printf("   target <= %.0f/s, CPU <= %.2f %% (bare thread %.3f %%): %s", target, kCpuTargetPercent, bare->cpu_percent,
                f.wakeups_per_s <= target && f.cpu_percent <= kCpuTargetPercent ? "met" : "missed");
  std::printf("\n");
  for (const auto& n : f.by_name) {
    std::printf("    %-22s %7.1f/s", n.name.c_str(), n.per_s);
    if (!n.threads.empty()) {
      std::printf("  (%zu threads:", n.threads.size());
      for (double x : n.threads)
        if (x >= 0.05) std::printf(" %.1f", x);
      std::printf(")");
    }
    std::printf("\n");
  }
}

// One window's lines: each host (name, wake-up target) against the targets, then the bare thread,
// whose figures come last in `f`.
void print_window(const std::vector<std::pair<const char*, double>>& hosts, const std::vector<Figures>& f) {
  for (size_t i = 0; i < hosts.size(); ++i) print(hosts[i].first, f[i], hosts[i].second, &f.back());
  print("bare 250 ms timer thread", f.back());
}

// A thread that sleeps on a 250 ms timer until told to stop.
struct BareSleeper {
  std::atomic<bool> stop{false};
  std::atomic<int> tid{0};
  std::thread t{[this] {
    tid = static_cast<int>(::gettid());
    timespec due;
    clock_gettime(CLOCK_MONOTONIC, &due);
    while (!stop) {
      due.tv_nsec += 250'000'000;
      if (due.tv_nsec >= 1'000'000'000) due.tv_sec += 1, due.tv_nsec -= 1'000'000'000;
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
    }
  }};
  ~BareSleeper() {
    stop = true;
    t.join();
  }
};

// Holds the calling thread to `cpus` (all of them when empty).
void hold_self(const std::vector<int>& cpus) {
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  (void)::sched_setaffinity(0, sizeof set, &set);
}

// A UDP socket of network namespace `netns` bound to `address`:`port`, or -1. Receives give up
// after 500 ms, so a side that stops hearing the other looks at `stop` (at rest it never does).
int exchange_socket(const std::string& netns, const std::string& address, uint16_t port) {
  int ns = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0) return -1;
  const bool entered = ::setns(ns, CLONE_NEWNET) == 0;
  ::close(ns);
  if (!entered) return -1;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  timeval limit{0, 500'000};
  if (fd < 0 || ::inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// The heartbeat's traffic at rest with nothing around it: every 250 ms the leader sends 57 bytes,
// the follower answers 81, the leader 63, the follower acknowledges with 41.
struct BareExchange {
  static constexpr uint16_t kPort = 24917;
  std::atomic<bool> stop{false};
  std::atomic<int> leader_tid{0}, follower_tid{0};
  std::atomic<int> ready{0};
  std::thread leader, follower;

  BareExchange(const std::vector<std::string>& netns, const std::vector<std::string>& addrs, const std::vector<int>& cpus_a,
               const std::vector<int>& cpus_b) {
    auto peer_of = [](const std::string& address) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(kPort);
      ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
      return to;
    };
    follower = std::thread([this, ns = netns[1], mine = addrs[1], to = peer_of(addrs[0]), cpus_b] {
      hold_self(cpus_b);
      follower_tid = static_cast<int>(::gettid());
      int fd = exchange_socket(ns, mine, kPort);
      ready += fd >= 0 ? 1 : 100;
      char buf[128] = {};
      while (fd >= 0 && !stop) {
        if (::recv(fd, buf, sizeof buf, 0) == 57) {
          (void)::sendto(fd, buf, 81, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
          if (::recv(fd, buf, sizeof buf, 0) == 63) (void)::sendto(fd, buf, 41, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
      }
      if (fd >= 0) ::close(fd);
    });
    leader = std::thread([this, ns = netns[0], mine = addrs[0], to = peer_of(addrs[1]), cpus_a] {
      hold_self(cpus_a);
      leader_tid = static_cast<int>(::gettid());
      int fd = exchange_socket(ns, mine, kPort);
      ready += fd >= 0 ? 1 : 100;
      while (ready < 2) std::this_thread::sleep_for(1ms);
      char buf[128] = {};
      timespec due;
      clock_gettime(CLOCK_MONOTONIC, &due);
      while (fd >= 0 && !stop) {
        due.tv_nsec += 250'000'000;
        if (due.tv_nsec >= 1'000'000'000) due.tv_sec += 1, due.tv_nsec -= 1'000'000'000;
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
        (void)::sendto(fd, buf, 57, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (::recv(fd, buf, sizeof buf, 0) == 81) {
          (void)::sendto(fd, buf, 63, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
          (void)::recv(fd, buf, sizeof buf, 0);
        }
      }
      if (fd >= 0) ::close(fd);
    });
  }
  bool running() const { return ready == 2; }
  ~BareExchange() {
    stop = true;
    leader.join();
    follower.join();
  }
};

// The CPUs this program may run on, in order.
std::vector<int> own_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) out.push_back(c);
  return out;
}

// Holds every thread of `pid` (and so the threads they start) to `cpus`.
bool hold_to_cpus(pid_t pid, const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (!d) return false;
  bool ok = true;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (::sched_setaffinity(std::stoi(e->d_name), sizeof set, &set) != 0) ok = false;
  }
  ::closedir(d);
  return ok;
}

// What the bare exchange's two sides did over a window: leader, follower.
struct ExchangeFigures {
  Figures leader, follower;
};

// Samples every process over one window: one Figures per host, then the bare thread's; with
// `exchange`, the bare exchange runs beside it (its sides held to `cpus_a` and `cpus_b`).
std::vector<Figures> window(const std::vector<pid_t>& hosts, double seconds, ExchangeFigures* exchange = nullptr,
                            const std::vector<int>& cpus_a = {}, const std::vector<int>& cpus_b = {}) {
  BareSleeper bare;
  while (!bare.tid) std::this_thread::sleep_for(1ms);
  std::optional<BareExchange> pair;
  if (exchange) {
    *exchange = {};
    pair.emplace(netns_words("DANVELO_NETNS_HOSTS"), netns_words("DANVELO_NETNS_ADDRS"), cpus_a, cpus_b);
    while (pair->ready < 2) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(1s);  // past its first exchanges
  }
  std::vector<Sample> before;
  for (pid_t p : hosts) before.push_back(sample(p));
  Sample bare_before = sample(::getpid(), bare.tid);
  Sample leader_before, follower_before;
  if (pair && pair->running()) leader_before = sample(::getpid(), pair->leader_tid), follower_before = sample(::getpid(), pair->follower_tid);
  std::this_thread::sleep_for(duration<double>(seconds));
  std::vector<Figures> out;
  for (size_t i = 0; i < hosts.size(); ++i) out.push_back(compare(before[i], sample(hosts[i]), seconds, true));
  out.push_back(compare(bare_before, sample(::getpid(), bare.tid), seconds, true));
  if (pair && pair->running()) {
    exchange->leader = compare(leader_before, sample(::getpid(), pair->leader_tid), seconds, true);
    exchange->follower = compare(follower_before, sample(::getpid(), pair->follower_tid), seconds, true);
  }
  return out;
}

void print_exchange(const ExchangeFigures& e) {
  if (e.leader.wakeups_per_s == 0 && e.follower.wakeups_per_s == 0) {
    std::printf("bare exchange: skipped (its sockets could not be made in the hosts' namespaces)\n");
    return;
  }
  std::printf("bare exchange, A's side    %7.1f wake-ups/s  CPU %.3f %% (%.0f us a wake-up)\n", e.leader.wakeups_per_s, e.leader.cpu_percent,
              e.leader.cpu_us_per_wakeup);
  std::printf("bare exchange, B's side    %7.1f wake-ups/s  CPU %.3f %% (%.0f us a wake-up)\n", e.follower.wakeups_per_s, e.follower.cpu_percent,
              e.follower.cpu_us_per_wakeup);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60;
  bool pair_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--seconds" && i + 1 < argc) seconds = std::stod(argv[++i]);
    if (std::string(argv[i]) == "--pair-only") pair_only = true;
  }
  auto hosts = netns_words("DANVELO_NETNS_HOSTS");
  if (hosts.size() < 2) {
    std::fprintf(stderr, "run inside scripts/netns --hosts 2\n");
    return 2;
  }
  ::setenv("DANVELO_TESTHOST", DANVELO_TESTHOST_DEFAULT, 0);
  auto root = unique_run_folder("danvelo-idle-");
  std::string why;
  auto a = NetnsHost::start({.netns = hosts[0], .data_dir = root / "a", .xvfb = true, .display_first = 650}, &why);
  if (!a) {
    std::fprintf(stderr, "host A: %s\n", why.c_str());
    return 1;
  }
  std::this_thread::sleep_for(3s);  // past start-up
  std::printf("== idle wake-ups over %.0f s (every thread's context switches; CPU of the whole process)\n", seconds);
  if (!pair_only) {
    auto alone = window({a->process().pid()}, seconds);
    std::printf("-- a test host alone\n");
    print_window({{"host", 5}}, alone);
  }

  auto b = NetnsHost::start({.netns = hosts[1], .data_dir = root / "b", .xvfb = true, .display_first = 670}, &why);
  if (!b) {
    std::fprintf(stderr, "host B: %s\n", why.c_str());
    return 1;
  }
  auto paired = pair_hosts(*a, *b);
  if (!paired) {
    std::fprintf(stderr, "pairing: %s\n", paired.error().c_str());
    return 1;
  }
  if (auto c = connect_paired(*a, *b, *paired); !c) {
    std::fprintf(stderr, "connect: %s\n", c.error().c_str());
    return 1;
  }
  std::this_thread::sleep_for(3s);
  ExchangeFigures exchange;
  auto pair = window({a->process().pid(), b->process().pid()}, seconds, &exchange);
  std::printf("-- a connected, idle pair, sharing every CPU\n");
  print_window({{"host A (dialled)", 25}, {"host B", 25}}, pair);
  print_exchange(exchange);

  // Halves of the CPUs this program was given (by taskset, say), not of the whole machine.
  const auto cpus = own_cpus();
  const std::vector<int> half_a(cpus.begin(), cpus.begin() + static_cast<long>(cpus.size() / 2));
  const std::vector<int> half_b(cpus.begin() + static_cast<long>(cpus.size() / 2), cpus.end());
  const bool apart = cpus.size() >= 2 && hold_to_cpus(a->process().pid(), half_a) && hold_to_cpus(b->process().pid(), half_b);
  if (apart) {
    std::this_thread::sleep_for(1s);
    auto held = window({a->process().pid(), b->process().pid()}, seconds, &exchange, half_a, half_b);
    std::printf("-- the same pair, each host held to %zu of this program's %zu CPUs, as on two computers\n", half_a.size(), cpus.size());
    print_window({{"host A (dialled)", 25}, {"host B", 25}}, held);
    print_exchange(exchange);
  } else {
    std::printf("-- the pair on CPUs of their own: skipped (fewer than 2 CPUs, or the affinity was refused)\n");
  }

  // A controls B and nothing moves: B holds the lease, its pacer and the heartbeats' renewals run.
  auto session = sessions_in(*a, "authenticated");
  auto configured = place_on_right(*a, paired->b_device);
  auto started = configured && session.size() == 1 ? a->invoke("start_remote_control", Json{{"sessionId", text(session[0], "sessionId")}})
                                                   : base::Result<Json>(base::fail("no session"));
  if (started && text(*started, "phase") == "remote") {
    std::this_thread::sleep_for(3s);
    auto controlled = apart ? window({a->process().pid(), b->process().pid()}, seconds, &exchange, half_a, half_b)
                            : window({a->process().pid(), b->process().pid()}, seconds, &exchange);
    std::printf("-- A controlling B, at rest%s\n", apart ? " (each host on its own CPUs)" : "");
    print_window({{"host A (controlling)", 25}, {"host B (controlled)", 25}}, controlled);
    print_exchange(exchange);
    (void)a->invoke("stop_remote_control");
  } else {
    std::printf("-- A controlling B, at rest: skipped (%s)\n", started ? "not remote" : started.error().c_str());
  }
  a->stop();
  b->stop();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
