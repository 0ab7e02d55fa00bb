// Two hosts in network namespaces (A in dvh1, B in dvh2), each danvelo-testhost in network mode
// on its own Xvfb, B placed on A's right edge and in control after a crossing. Each sample is
// one fake physical event on A (a one-pixel move, or a key press and release) timed until its
// raw event arrives on B's X server, printed beside the same event's raw arrival on A's own X
// server (one X event hop) measured in the same run, and beside B's own X hop (a fake physical
// event on B before the crossing). Samples are spaced so that each one's raw event is told apart
// from the next.
// Then streams of one-pixel moves at 500/s and 1000/s (intervals spread by +-25 %, in runs of
// 800 in one direction with 100 ms between runs): each move's latency to B (the first raw
// position on B that shows it) and on A's own X server, the moves lost, the fraction of the
// displacement that reached B, the CPU both hosts' processes used, and the program's own cost
// per move (the stream's p50 minus A's and B's X hops; a move held for the 2 ms after the last
// datagram counts in it). Then the 500/s stream twice more: while B downloads a file from A through a
// 1 Gbit/s token bucket holding at most 5 ms on both bridge ports, and behind a TCP bulk flow
// from A to B through a 1 Gbit/s token bucket feeding a 1000-packet FIFO on B's port, where a
// probe packet every 5 ms from A to B measures the FIFO's own queueing delay in the same run.
// The key's own cost in the program (A -> B less both X hops) is printed beside a bare TCP
// stream's one-way time from A to B measured in the same run (target: within 0.15 ms).
// Before the shaped runs, the 500/s stream and keys while B downloads a 1 GiB file from A over the
// unshaped bridge, beside the idle stream and idle keys of the same run (targets: move p50 <= 1.5x
// and p99 <= 3x the idle figures, key p99 <= 2x), and beside a bare datagram every 5 ms from A's
// namespace to B's during both: the part of the change that the machine gives any process.
// Each target is printed beside its figure.
// Usage: scripts/netns --hosts 2 bench_crossing [--samples N] [--stream-seconds S]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/thread.h"
#include "support/netns_host.h"
#include "tools/fake_input.h"
#include "bench_hosts.h"
#include "bench_stats.h"

using namespace danvelo;
using namespace danvelo::testing;
using namespace std::chrono;

using danvelo::bench::percentile;

namespace {

void print(const char* what, const std::vector<double>& v, size_t sent) {
  std::printf("%-24s p50 %7.3f ms  p99 %7.3f ms  max %7.3f ms  lost %zu of %zu\n", what, percentile(v, 0.5), percentile(v, 0.99),
              v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()), sent - v.size(), sent);
}

std::string phase(const NetnsHost& h) {
  auto st = h.invoke("sharing_status");
  return st ? text(*st, "phase") : std::string();
}

// Time until a line starting with `prefix` arrives on `rec`, or none within `limit`.
std::optional<double> arrival_ms(XiRecorder& rec, steady_clock::time_point sent, const std::string& prefix, milliseconds limit) {
  if (!rec.wait_for_line(prefix, limit)) return std::nullopt;
  return duration<double, std::milli>(steady_clock::now() - sent).count();
}

struct Stamped {
  steady_clock::time_point at;
  std::string line;
};

// The x valuator of a "motion x y" line.
std::optional<double> motion_x(const std::string& line) {
  double x = 0, y = 0;
  if (std::sscanf(line.c_str(), "motion %lf %lf", &x, &y) != 2) return std::nullopt;
  return x;
}

struct StreamResult {
  std::vector<double> on_a, on_b;  // latency of each move seen, ms
  size_t sent = 0;
  size_t b_moves = 0;              // moves whose displacement reached B
};

// One-pixel moves on A at `rate` per second for `seconds`, in runs of kRun moves one way then the other,
// with a 100 ms pause at each turn so that no pointer packet sums moves of both directions.
// B's raw motion carries absolute positions (its injection is absolute): move j of a run is
// delivered by the first position at least j pixels along from where the run started. A's raw
// motion is relative: the k-th one-pixel line of a run is move k.
StreamResult stream_moves(tools::PhysicalInput& h, XiRecorder& on_a, XiRecorder& on_b, int seconds, int rate = 500) {
  constexpr int kRun = 800;
  constexpr double kRunStartX = 240;
  StreamResult out;
  on_a.clear();
  on_b.clear();
  // B's pointer position after a one-pixel move.
  auto b_position = [&]() -> std::optional<double> {
    on_b.clear();
    h.move(1, 0);
    std::optional<double> x;
    for (auto until = steady_clock::now() + 1s; !x && steady_clock::now() < until;)
      if (auto l = on_b.next_line(100ms)) x = motion_x(*l);
    return x;
  };
  // Runs start near kRunStartX on B, so that a run stays on B's 1280-pixel screen and the
  // pointer never presses B's left edge (where it entered), which would count moves as lost.
  std::optional<double> x0 = b_position();
  for (int attempt = 0; x0 && std::abs(*x0 - kRunStartX) > 20 && attempt < 4; ++attempt) {
    for (int d = static_cast<int>(kRunStartX - *x0); d != 0;) {
      const int step = std::clamp(d, -20, 20);
      h.move(step, 0);
      d -= step;
      std::this_thread::sleep_for(3ms);
    }
    std::this_thread::sleep_for(100ms);
    x0 = b_position();
  }
  if (!x0) return out;
  std::this_thread::sleep_for(100ms);
  on_a.clear();
  on_b.clear();

  std::atomic<bool> stop{false};
  std::vector<Stamped> a_lines, b_lines;
  auto reader = [&](XiRecorder& rec, std::vector<Stamped>& into) {
    return std::thread([&] {
      while (!stop)
        if (auto l = rec.next_line(20ms)) into.push_back({steady_clock::now(), std::move(*l)});
    });
  };
  std::thread ra = reader(on_a, a_lines), rb = reader(on_b, b_lines);
  const size_t total = static_cast<size_t>(rate * seconds);
  const int mean_us = 1'000'000 / rate;
  std::vector<steady_clock::time_point> sent(total), run_start;
  std::minstd_rand jitter(7);
  auto next = steady_clock::now() + 20ms;
  for (size_t i = 0; i < total; ++i) {
    if (i % kRun == 0) {
      if (i > 0) next += 100ms;
      run_start.push_back(next);
    }
    std::this_thread::sleep_until(next);
    sent[i] = steady_clock::now();
    h.move((i / kRun) % 2 == 0 ? 1 : -1, 0);
    // The mean interval spread by +-25 %: a mouse's own clock keeps no fixed phase to the
    // sender's 2 ms tick, and a fixed phase would make every move wait the same share of it.
    next += microseconds(mean_us * 3 / 4 + static_cast<int>(jitter() % static_cast<unsigned>(mean_us / 2 + 1)));
  }
  std::this_thread::sleep_for(300ms);
  stop = true;
  ra.join();
  rb.join();
  out.sent = total;

  const size_t runs = run_start.size();
  auto run_of = [&](steady_clock::time_point t) -> std::optional<size_t> {
    if (t < run_start[0]) return std::nullopt;
    size_t r = 0;
    while (r + 1 < runs && t >= run_start[r + 1]) ++r;
    return r;
  };
  auto run_len = [&](size_t r) { return std::min<size_t>(kRun, total - r * kRun); };
  // B: progress along each run from the last position before it.
  {
    double base = *x0;
    std::vector<double> last_x(runs, std::nan(""));
    std::vector<size_t> assigned(runs, 0);
    std::vector<double> run_base(runs, std::nan(""));
    for (const auto& s : b_lines) {
      auto x = motion_x(s.line);
      auto r = run_of(s.at);
      if (!x) continue;
      if (!r) {
        base = *x;
        continue;
      }
      for (size_t q = 0; q <= *r; ++q)
        if (std::isnan(run_base[q])) run_base[q] = q == 0 ? base : (std::isnan(last_x[q - 1]) ? run_base[q - 1] : last_x[q - 1]);
      last_x[*r] = *x;
      const double dir = *r % 2 == 0 ? 1.0 : -1.0;
      const double along = dir * (*x - run_base[*r]);
      while (assigned[*r] < run_len(*r) && static_cast<double>(assigned[*r]) + 1 <= along + 1e-9) {
        out.on_b.push_back(duration<double, std::milli>(s.at - sent[*r * kRun + assigned[*r]]).count());
        ++assigned[*r];
      }
    }
    for (size_t r = 0; r < runs; ++r) out.b_moves += assigned[r];
  }
  // A: the k-th one-pixel line of a run in its direction.
  {
    std::vector<size_t> seen(runs, 0);
    for (const auto& s : a_lines) {
      auto x = motion_x(s.line);
      auto r = run_of(s.at);
      if (!x || !r || *x != (*r % 2 == 0 ? 1.0 : -1.0) || seen[*r] >= run_len(*r)) continue;
      out.on_a.push_back(duration<double, std::milli>(s.at - sent[*r * kRun + seen[*r]]).count());
      ++seen[*r];
    }
  }
  return out;
}

// Prints the stream's figures; returns the program's own cost per move at p50 (ms): the move's
// p50 to B minus the X hops on A (this stream's) and on B. On a loaded
// path it still holds the queueing delay, which the caller takes off.
double print_stream(const char* title, const StreamResult& r, double b_hop_p50, bool idle_path = true) {
  std::printf("%s\n", title);
  print("  move, A's own X hop", r.on_a, r.sent);
  print("  move, A -> B", r.on_b, r.sent);
  const double displaced = r.sent ? 100.0 * static_cast<double>(r.b_moves) / static_cast<double>(r.sent) : 0.0;
  std::printf("  displacement reached B: %.2f %% (%zu of %zu px); target 100 %%\n", displaced, r.b_moves, r.sent);
  const double own = percentile(r.on_b, 0.5) - percentile(r.on_a, 0.5) - b_hop_p50;
  std::printf("  program's own cost per move at p50: %.3f ms (p50 %.3f - A's X hop %.3f - B's X hop %.3f)%s\n",
              own, percentile(r.on_b, 0.5), percentile(r.on_a, 0.5), b_hop_p50,
              idle_path ? "; target <= 0.4 ms" : ", with the queue");
  return own;
}

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// User and system CPU time of a process and all its threads, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; fields >> f && i <= 15; ++i)
    if (i >= 14) ticks += std::strtod(f.c_str(), nullptr);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

sockaddr_in ipv4(const std::string& address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  return sa;
}

// A TCP bulk flow from a socket in A's namespace to one in B's, as fast as the path lets it.
class TcpBulk {
 public:
  static std::unique_ptr<TcpBulk> start(const std::string& netns_a, const std::string& netns_b, const std::string& address_b) {
    auto bulk = std::unique_ptr<TcpBulk>(new TcpBulk());
    const auto at = ipv4(address_b, 24899);
    int listener = in_netns(netns_b, [&] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 1) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
      }
      return fd;
    });
    if (listener < 0) return nullptr;
    bulk->out_ = in_netns(netns_a, [&] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        ::close(fd);
        return -1;
      }
      return fd;
    });
    bulk->in_ = bulk->out_ >= 0 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    ::close(listener);
    if (bulk->in_ < 0) return nullptr;
    bulk->writer_ = std::thread([b = bulk.get()] {
      std::vector<char> block(1 << 16, 'x');
      while (!b->stop_)
        if (::send(b->out_, block.data(), block.size(), MSG_NOSIGNAL) <= 0) break;
    });
    bulk->reader_ = std::thread([b = bulk.get()] {
      std::vector<char> block(1 << 16);
      for (ssize_t n; (n = ::recv(b->in_, block.data(), block.size(), 0)) > 0;) b->bytes_ += static_cast<uint64_t>(n);
    });
    return bulk;
  }
  ~TcpBulk() {
    stop_ = true;
    ::shutdown(out_, SHUT_RDWR);
    ::shutdown(in_, SHUT_RDWR);
    writer_.join();
    reader_.join();
    ::close(out_);
    ::close(in_);
  }
  uint64_t bytes() const { return bytes_; }

 private:
  TcpBulk() = default;
  int out_ = -1, in_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> bytes_{0};
  std::thread writer_, reader_;
};

// A small UDP packet from A to B every 5 ms carrying its send instant (both namespaces share
// the monotonic clock): its one-way delay is the queueing delay on the path plus a few
// microseconds of the stack.
class DelayProbe {
 public:
  static std::unique_ptr<DelayProbe> start(const std::string& netns_a, const std::string& netns_b, const std::string& address_b) {
    auto probe = std::unique_ptr<DelayProbe>(new DelayProbe());
    const auto at = ipv4(address_b, 24898);
    probe->in_ = in_netns(netns_b, [&] {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        ::close(fd);
        return -1;
      }
      return fd;
    });
    probe->out_ = in_netns(netns_a, [&] {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        ::close(fd);
        return -1;
      }
      return fd;
    });
    if (probe->in_ < 0 || probe->out_ < 0) return nullptr;
    timeval limit{0, 50'000};
    ::setsockopt(probe->in_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    probe->sender_ = std::thread([p = probe.get()] {
      for (auto next = steady_clock::now(); !p->stop_; next += 5ms) {
        std::this_thread::sleep_until(next);
        int64_t sent = steady_clock::now().time_since_epoch().count();
        (void)::send(p->out_, &sent, sizeof sent, 0);
      }
    });
    probe->receiver_ = std::thread([p = probe.get()] {
      while (!p->stop_) {
        int64_t sent = 0;
        if (::recv(p->in_, &sent, sizeof sent, 0) != sizeof sent) continue;
        const auto delay = steady_clock::now() - steady_clock::time_point(steady_clock::duration(sent));
        std::lock_guard lk(p->mu_);
        if (p->recording_) p->delays_.push_back(duration<double, std::milli>(delay).count());
      }
    });
    return probe;
  }
  ~DelayProbe() {
    stop_ = true;
    sender_.join();
    receiver_.join();
    ::close(out_);
    ::close(in_);
  }
  void record(bool on) {
    std::lock_guard lk(mu_);
    recording_ = on;
  }
  std::vector<double> delays() {
    std::lock_guard lk(mu_);
    return delays_;
  }
  // The delays recorded so far, which are then forgotten.
  std::vector<double> take() {
    std::lock_guard lk(mu_);
    return std::exchange(delays_, {});
  }

 private:
  DelayProbe() = default;
  int out_ = -1, in_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  bool recording_ = false;
  std::vector<double> delays_;
  std::thread sender_, receiver_;
};

// One-way times of small messages on a bare TCP stream from A's namespace to B's (no delay
// batching; each message carries its send instant, both namespaces share the monotonic clock),
// `count` of them 5 ms apart, so each finds the receiving thread asleep as a key finds the hosts.
std::vector<double> bare_stream_one_way(const std::string& netns_a, const std::string& netns_b, const std::string& address_b, size_t count) {
  std::vector<double> out;
  const auto at = ipv4(address_b, 24897);
  int listener = in_netns(netns_b, [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 1) != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    return fd;
  });
  if (listener < 0) return out;
  int tx = in_netns(netns_a, [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  });
  int rx = tx >= 0 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  ::close(listener);
  if (rx < 0) {
    if (tx >= 0) ::close(tx);
    return out;
  }
  std::thread receiver([&] {
    for (size_t i = 0; i < count; ++i) {
      int64_t sent = 0;
      if (::recv(rx, &sent, sizeof sent, MSG_WAITALL) != sizeof sent) return;
      out.push_back(duration<double, std::milli>(steady_clock::now() - steady_clock::time_point(steady_clock::duration(sent))).count());
    }
  });
  for (size_t i = 0; i < count; ++i) {
    std::this_thread::sleep_for(5ms);
    int64_t sent = steady_clock::now().time_since_epoch().count();
    if (::send(tx, &sent, sizeof sent, MSG_NOSIGNAL) != sizeof sent) break;
  }
  ::shutdown(tx, SHUT_RDWR);
  receiver.join();
  ::close(tx);
  ::close(rx);
  return out;
}

}  // namespace

// Keys typed on A, each timed until its press reaches B's X server.
std::vector<double> keys_to_b(tools::PhysicalInput& h, XiRecorder& on_a, XiRecorder& on_b, size_t count) {
  std::vector<double> out;
  for (size_t i = 0; i < count; ++i) {
    on_a.clear();
    on_b.clear();
    auto sent = steady_clock::now();
    h.key(38, true);
    if (auto t = arrival_ms(on_b, sent, "key_press ", 50ms)) out.push_back(*t);
    h.key(38, false);
    h.sync();
    on_b.wait_for_line("key_release ", 50ms);
  }
  on_a.clear();
  on_b.clear();
  return out;
}

// B downloads A's offered file again and again until stopped; the bytes of whole files moved.
class DownloadLoop {
 public:
  DownloadLoop(NetnsHost& b, std::string file_id, std::string uploader, std::filesystem::path folder)
      : b_(b), id_(std::move(file_id)), uploader_(std::move(uploader)), folder_(std::move(folder)) {
    runner_ = std::async(std::launch::async, [this] {
      // Removing a downloaded 1 GiB file frees its page cache for milliseconds inside the kernel;
      // at the lowest priority that gives way to the hosts' threads, as the download's writes do.
      base::lower_current_thread_priority();
      std::string error;
      while (!stop_) {
        auto saved = b_.invoke("save_transfer_file", Json{{"fileId", id_}, {"uploaderDeviceId", uploader_}, {"targetDir", folder_.string()}, {"askLocation", false}});
        if (!saved || !saved->is_string()) {
          if (!stop_) error = saved ? "unexpected answer" : saved.error();
          break;
        }
        std::error_code ec;
        bytes_ += std::filesystem::file_size(saved->get<std::string>(), ec);
        std::filesystem::remove(saved->get<std::string>(), ec);
      }
      return error;
    });
  }
  uint64_t bytes() const { return bytes_; }
  // Stops (the download under way is cancelled); the error that ended a download early, if any.
  std::string end() {
    stop_ = true;
    (void)b_.invoke("cancel_transfer_download", Json{{"fileId", id_}, {"uploaderDeviceId", uploader_}});
    return runner_.get();
  }

 private:
  NetnsHost& b_;
  std::string id_, uploader_;
  std::filesystem::path folder_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> bytes_{0};
  std::future<std::string> runner_;
};

// A file of `mib` MiB offered by A and listed by B; its id, empty when that failed.
std::string offer_file(NetnsHost& a, NetnsHost& b, const std::filesystem::path& file, int mib) {
  {
    std::ofstream out(file, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
    for (int i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  auto added = a.invoke("upload_files_to_cache", Json{{"paths", Json::array({file.string()})}});
  const std::string id = added && added->is_array() && added->size() == 1 ? text((*added)[0], "fileId") : std::string();
  const bool listed = !id.empty() && eventually(
                                         [&] {
                                           auto files = b.invoke("get_cached_transfers");
                                           if (!files || !files->is_array()) return false;
                                           for (const auto& f : *files)
                                             if (text(f, "fileId") == id) return true;
                                           return false;
                                         },
                                         10s);
  return listed ? id : std::string();
}

int main(int argc, char** argv) {
  size_t samples = 300;
  int stream_seconds = 10;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--samples") == 0) samples = static_cast<size_t>(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--stream-seconds") == 0) stream_seconds = std::max(1, std::atoi(argv[i + 1]));
  }
  auto started = bench::start_two_hosts("crossing", 550, 570);
  if (!started) return 1;
  auto& a = started->a;
  auto& b = started->b;
  const auto& hosts = started->netns;
  const auto& root = started->root;
  auto paired = pair_hosts(*a, *b);
  if (!paired || !a->invoke("connect_transport", Json{{"discoveryId", paired->b_discovery}}) ||
      !eventually([&] { return sessions_in(*a, "authenticated").size() == 1; }, 10s)) {
    std::fprintf(stderr, "pairing or connecting failed\n");
    return 1;
  }
  Json layout{{"revision", 1}, {"placements", Json::array({Json{{"deviceId", paired->b_device}, {"direction", "right"}, {"order", 0}}})}};
  if (!a->invoke("configure_sharing_layout", Json{{"layout", layout}})) return 1;
  auto hands = in_netns(a->netns(), [&] { return tools::PhysicalInput::open(a->display()); });
  auto on_a = XiRecorder::start(*a);
  auto on_b = XiRecorder::start(*b);
  auto hands_b = in_netns(b->netns(), [&] { return tools::PhysicalInput::open(b->display()); });
  if (!hands || !hands_b || !on_a || !on_b) return 1;
  auto& h = **hands;

  // B's own X hop, before anything controls B.
  std::vector<double> hop_move_b, hop_key_b;
  for (size_t i = 0; i < samples / 2; ++i) {
    auto sent = steady_clock::now();
    (*hands_b)->move(i % 2 == 0 ? 1 : -1, 0);
    if (auto t = arrival_ms(*on_b, sent, "motion ", 50ms)) hop_move_b.push_back(*t);
    on_b->clear();
  }
  for (size_t i = 0; i < samples / 4; ++i) {
    auto sent = steady_clock::now();
    (*hands_b)->key(38, true);
    if (auto t = arrival_ms(*on_b, sent, "key_press ", 50ms)) hop_key_b.push_back(*t);
    (*hands_b)->key(38, false);
    (*hands_b)->sync();
    on_b->wait_for_line("key_release ", 50ms);
    on_b->clear();
  }
  on_a->clear();
  const double b_hop = percentile(hop_move_b, 0.5);
  bool crossed = eventually(
      [&] {
        h.move(40, 0);
        h.sync();
        return phase(*a) == "remote";
      },
      8s, 50ms);
  if (!crossed) {
    std::fprintf(stderr, "no crossing\n");
    return 1;
  }
  // Away from B's left edge, so that the samples never return control.
  for (int i = 0; i < 10; ++i) h.move(20, 0);
  h.sync();
  std::this_thread::sleep_for(300ms);
  on_a->clear();
  on_b->clear();

  std::vector<double> hop_move, cross_move, hop_key, cross_key;
  for (size_t i = 0; i < samples; ++i) {
    const int dx = i % 2 == 0 ? 1 : -1;
    auto sent = steady_clock::now();
    h.move(dx, 0);
    // One side per sample, so that reading one pipe never delays the other's time stamp.
    if (i % 2 == 0) {
      if (auto t = arrival_ms(*on_a, sent, "motion ", 50ms)) hop_move.push_back(*t);
    } else if (auto t = arrival_ms(*on_b, sent, "motion ", 50ms)) {
      cross_move.push_back(*t);
    }
    on_a->clear();
    on_b->clear();
  }
  for (size_t i = 0; i < samples / 2; ++i) {
    auto sent = steady_clock::now();
    h.key(38, true);
    if (i % 2 == 0) {
      if (auto t = arrival_ms(*on_a, sent, "key_press ", 50ms)) hop_key.push_back(*t);
    } else if (auto t = arrival_ms(*on_b, sent, "key_press ", 50ms)) {
      cross_key.push_back(*t);
    }
    h.key(38, false);
    h.sync();
    on_b->wait_for_line("key_release ", 50ms);
    on_a->clear();
    on_b->clear();
  }
  std::printf("crossing latency, fake physical event on A -> raw event (%zu moves, %zu keys, half on each side)\n", samples, samples / 2);
  print("move, A's own X hop", hop_move, (samples + 1) / 2);
  print("move, A -> B", cross_move, samples / 2);
  print("key, A's own X hop", hop_key, (samples / 2 + 1) / 2);
  print("key, A -> B", cross_key, samples / 4);
  print("move, B's own X hop", hop_move_b, samples / 2);
  print("key, B's own X hop", hop_key_b, samples / 4);
  const auto addrs = netns_words("DANVELO_NETNS_ADDRS");
  const auto bare = addrs.size() >= 2 ? bare_stream_one_way(hosts[0], hosts[1], addrs[1], samples) : std::vector<double>();
  print("bare TCP stream A -> B", bare, samples);
  const double key_target = percentile(hop_key, 0.5) + percentile(hop_key_b, 0.5) + 0.5;
  std::printf("targets: move p50 <= 1.5 ms, p99 <= 3 ms; key p50 %.3f ms <= two X hops + 0.5 ms = %.3f ms (%s); still remote: %s\n",
              percentile(cross_key, 0.5), key_target, percentile(cross_key, 0.5) <= key_target ? "met" : "missed",
              phase(*a) == "remote" ? "yes" : "no");
  // The program's own share of a key: A -> B less both X hops, beside the bare stream's one way.
  const double key_cost = percentile(cross_key, 0.5) - percentile(hop_key, 0.5) - percentile(hop_key_b, 0.5);
  const double bare_p50 = percentile(bare, 0.5);
  std::printf("key, the program's share (p50 A -> B less both X hops' p50) %.3f ms; bare stream one-way p50 %.3f ms; "
              "difference %.3f ms, target <= 0.15 ms (%s)\n",
              key_cost, bare_p50, key_cost - bare_p50, !bare.empty() && key_cost - bare_p50 <= 0.15 ? "met" : "missed");
  std::fflush(stdout);

  StreamResult idle_500;
  // A bare datagram every 5 ms from A's namespace to B's beside the idle 500/s stream and keys and
  // beside the same during the download: what a process outside the program sees of the machine
  // meanwhile (its receiving thread is woken for each, as the hosts' threads are).
  auto bare_probe = addrs.size() >= 2 ? DelayProbe::start(hosts[0], hosts[1], addrs[1]) : nullptr;
  std::vector<double> bare_idle;
  for (int rate : {500, 1000}) {
    const double cpu0 = cpu_seconds(a->process().pid()) + cpu_seconds(b->process().pid());
    const auto t0 = steady_clock::now();
    if (bare_probe && rate == 500) bare_probe->record(true);
    auto r = stream_moves(h, *on_a, *on_b, stream_seconds, rate);
    if (bare_probe && rate == 500) bare_probe->record(false);
    if (rate == 500) idle_500 = r;
    const double wall = duration<double>(steady_clock::now() - t0).count();
    const double cpu = 100.0 * (cpu_seconds(a->process().pid()) + cpu_seconds(b->process().pid()) - cpu0) / wall;
    char title[120];
    std::snprintf(title, sizeof title, "stream of %d moves/s, idle network (one X hop beside it)", rate);
    print_stream(title, r, b_hop);
    std::printf("  CPU of both hosts' processes: %.0f %% of a core", cpu);
    if (rate == 1000)
      std::printf("; target: no higher than before this change (49 %% on a quiet machine)\n"
                  "targets: move p50 %.3f ms <= 1.6 ms (%s)",
                  percentile(r.on_b, 0.5), percentile(r.on_b, 0.5) <= 1.6 ? "met" : "missed");
    else
      std::printf("\ntargets: move p50 <= 1.5 ms, p99 <= 3 ms");
    std::printf(", 100 %% of displacement; still remote: %s\n", phase(*a) == "remote" ? "yes" : "no");
    std::fflush(stdout);
  }

  const auto downloads = root / "b-downloads";
  // The 500/s stream and the keys while B downloads a 1 GiB file from A again and again over the
  // unshaped bridge, beside the idle stream above and idle keys measured right before: what the
  // program's own download costs its pointer.
  const std::string big_id = offer_file(*a, *b, root / "big.bin", 1024);
  if (big_id.empty()) {
    std::fprintf(stderr, "1 GiB download run not set up\n");
  } else {
    if (bare_probe) bare_probe->record(true);
    const auto idle_keys = keys_to_b(h, *on_a, *on_b, samples / 2);
    if (bare_probe) bare_probe->record(false);
    if (bare_probe) bare_idle = bare_probe->take();
    DownloadLoop loop(*b, big_id, paired->a_device, downloads);
    std::this_thread::sleep_for(1s);  // the download's window opens
    const uint64_t bytes0 = loop.bytes();
    const auto t0 = steady_clock::now();
    if (bare_probe) bare_probe->record(true);
    auto loaded = stream_moves(h, *on_a, *on_b, stream_seconds);
    const auto loaded_keys = keys_to_b(h, *on_a, *on_b, samples / 2);
    const auto bare_loaded = bare_probe ? bare_probe->take() : std::vector<double>();
    bare_probe.reset();
    const double secs = duration<double>(steady_clock::now() - t0).count();
    const uint64_t moved = loop.bytes() - bytes0;
    const std::string error = loop.end();
    char title[200];
    std::snprintf(title, sizeof title, "stream of 500 moves/s during B's 1 GiB downloads from A (unshaped; %.0f MB/s of whole files%s%s)",
                  static_cast<double>(moved) / 1e6 / secs, error.empty() ? "" : "; download error: ", error.c_str());
    print_stream(title, loaded, b_hop, false);
    print("  key, A -> B, idle", idle_keys, samples / 2);
    print("  key, A -> B, downloading", loaded_keys, samples / 2);
    print("  bare datagram, idle", bare_idle, bare_idle.size());
    print("  bare datagram, downloading", bare_loaded, bare_loaded.size());
    const double p50 = percentile(loaded.on_b, 0.5) / percentile(idle_500.on_b, 0.5);
    const double p99 = percentile(loaded.on_b, 0.99) / percentile(idle_500.on_b, 0.99);
    const double key99 = percentile(loaded_keys, 0.99) / percentile(idle_keys, 0.99);
    std::printf("targets beside the idle series of this run: move p50 %.2fx <= 1.5x (%s), p99 %.2fx <= 3x (%s), key p99 %.2fx <= 2x (%s)\n",
                p50, p50 <= 1.5 ? "met" : "missed", p99, p99 <= 3 ? "met" : "missed", key99, key99 <= 2 ? "met" : "missed");
    std::printf("the bare datagram beside them (the machine's share): p50 %.2fx, p99 %.2fx\n",
                percentile(bare_loaded, 0.5) / percentile(bare_idle, 0.5), percentile(bare_loaded, 0.99) / percentile(bare_idle, 0.99));
    std::fflush(stdout);
  }

  bare_probe.reset();  // its port serves the probes below

  // The same stream while B downloads a file from A again and again through a 1 Gbit/s token
  // bucket on both bridge ports: the download's data and the pointer packets share the queue
  // towards B.
  const std::string file_id = offer_file(*a, *b, root / "bulk.bin", 256);
  const bool listed = !file_id.empty();
  const std::string tbf = "rate 1gbit burst 256kb latency 5ms";
  bool shaped = listed;
  for (const auto& host : {hosts[0], hosts[1]})
    shaped = shaped && shell("tc qdisc replace dev " + host + "-br root tbf " + tbf);
  if (!shaped) {
    std::fprintf(stderr, "bulk run not set up (upload listed: %s)\n", listed ? "yes" : "no");
  } else {
    DownloadLoop loop(*b, file_id, paired->a_device, downloads);
    auto probe = addrs.size() >= 2 ? DelayProbe::start(hosts[0], hosts[1], addrs[1]) : nullptr;
    std::this_thread::sleep_for(1s);  // the download's window opens
    const uint64_t bytes0 = loop.bytes();
    auto t0 = steady_clock::now();
    if (probe) probe->record(true);
    auto loaded = stream_moves(h, *on_a, *on_b, stream_seconds);
    const auto queue = probe ? probe->delays() : std::vector<double>();
    probe.reset();
    const double secs = duration<double>(steady_clock::now() - t0).count();
    const double mbit = static_cast<double>(loop.bytes() - bytes0) * 8 / 1e6 / secs;
    const std::string error = loop.end();
    char title[200];
    std::snprintf(title, sizeof title, "stream of 500 moves/s during B's download from A (tbf %s on both ports; %.0f Mbit/s of whole files%s%s)",
                  tbf.c_str(), mbit, error.empty() ? "" : "; download error: ", error.c_str());
    const double own = print_stream(title, loaded, b_hop, false);
    print("  probe A -> B (the bucket)", queue, queue.size());
    std::printf("  program's own cost per move at p50 beyond the bucket's p50: %.3f ms; target <= 0.4 ms\n", own - percentile(queue, 0.5));
    std::printf("targets: move p99 <= 5 ms under the download, 100 %% of displacement; still remote: %s\n",
                phase(*a) == "remote" ? "yes" : "no");
  }
  for (const auto& host : {hosts[0], hosts[1]}) (void)shell("tc qdisc del dev " + host + "-br root 2>/dev/null");

  // The same stream behind a TCP bulk flow from A to B through a 1 Gbit/s token bucket that
  // feeds a 1000-packet FIFO on B's port: the bucket's burst is small, so offloaded segments are
  // split and the FIFO holds packets of the link's size (about 12 ms when full).
  const std::string port_b = hosts[1] + "-br";
  const bool fifo = addrs.size() >= 2 && shell("tc qdisc replace dev " + port_b + " root handle 1: tbf rate 1gbit burst 16kb latency 100ms") &&
                    shell("tc qdisc replace dev " + port_b + " parent 1:1 handle 10: pfifo limit 1000");
  auto probe = fifo ? DelayProbe::start(hosts[0], hosts[1], addrs[1]) : nullptr;
  auto tcp = probe ? TcpBulk::start(hosts[0], hosts[1], addrs[1]) : nullptr;
  if (!tcp) {
    std::fprintf(stderr, "FIFO run not set up\n");
  } else {
    std::this_thread::sleep_for(2s);  // the flow fills the FIFO
    const uint64_t bytes0 = tcp->bytes();
    const auto t0 = steady_clock::now();
    probe->record(true);
    auto loaded = stream_moves(h, *on_a, *on_b, stream_seconds);
    probe->record(false);
    const double mbit = static_cast<double>(tcp->bytes() - bytes0) * 8 / 1e6 / duration<double>(steady_clock::now() - t0).count();
    tcp.reset();
    const auto queue = probe->delays();
    probe.reset();
    char title[200];
    std::snprintf(title, sizeof title, "stream of 500 moves/s behind a TCP bulk flow A -> B (tbf rate 1gbit feeding pfifo limit 1000 on B's port; %.0f Mbit/s)",
                  mbit);
    const double own = print_stream(title, loaded, b_hop, false);
    print("  probe A -> B (the FIFO)", queue, queue.size());
    std::printf("  program's own cost per move at p50 beyond the FIFO's p50: %.3f ms; target <= 0.4 ms\n", own - percentile(queue, 0.5));
    const double limit = percentile(queue, 0.99) + 3;
    std::printf("targets: move p99 %.3f ms <= the probe's p99 + 3 ms = %.3f ms (%s), 100 %% of displacement; still remote: %s\n",
                percentile(loaded.on_b, 0.99), limit, percentile(loaded.on_b, 0.99) <= limit ? "met" : "missed",
                phase(*a) == "remote" ? "yes" : "no");
  }
  (void)shell("tc qdisc del dev " + port_b + " root 2>/dev/null");
  hands_b->reset();
  hands->reset();  // before the X servers go
  on_a.reset();
  on_b.reset();
  b.reset();
  a.reset();
  std::filesystem::remove_all(root);
  return 0;
}
