// bench_pointer_e2e's series through real X input: A and B each on an Xvfb of its own. A fake
// physical one-pixel move on A's X server (its own mouse device, not XTEST, as bench_crossing
// makes them) is captured by the X11 capture under remote control, added to the pointer route
// as the sharing service adds it, sent over QUIC on 127.0.0.1 and injected on B's X server by
// the X11 injector; timed to the raw motion event on B's server. B's side (its runtime's one
// worker, the receiver and the injector) runs in a process of its own, as the installed
// platform desktop is one per process. Beside it, from the same run: the same moves' raw events
// on A (A's own X hop), single fake moves on B before the series (B's own X hop) and the bare
// datagram.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "control/pointer_sender.h"
#include "input/capture_service.h"
#include "input/capture_sink.h"
#include "input/injector.h"
#include "platform/capture.h"
#include "platform/desktop.h"
#include "platform/x11/x11_capture.h"
#include "platform/x11/x11_desktop.h"
#include "platform/xvfb_server.h"
#include "tools/fake_input.h"
#include "bench_pointer_e2e.h"
#include "bench_stats.h"

extern char** environ;

namespace danvelo::bench::pointer_e2e {

using namespace std::chrono;

namespace {

constexpr int kRate = 500;
constexpr size_t kHopSamples = 300;
constexpr size_t kWarmUpMoves = 100;
constexpr int kStartX = 100;  // B's pointer before the series; every move is +1 from there

// The capture's sink on A: each raw motion into the route, as the sharing service forwards it
// while it controls B, noting when it came and how much motion had come by then.
class RouteSink final : public input::CaptureEventSink {
 public:
  explicit RouteSink(control::PointerRoute route) : route_(std::move(route)) {}
  base::Status forward_input_event(input::InputPayload) override { return {}; }
  base::Status forward_lock_state(input::LockState) override { return {}; }
  base::Status forward_pointer_motion(int32_t dx, int32_t dy) override {
    const int64_t at = mono_ns();
    if (!control::accumulate_pointer_motion(route_, 1, dx, dy)) return {};
    std::lock_guard lk(mu_);
    total_ += dx;
    captured_.push_back({at, total_});
    return {};
  }
  base::Status observe_local_pointer(int32_t, int32_t, int32_t, int32_t) override { return {}; }
  base::Status report_capture_error(std::string) override { return {}; }
  // Once the capture has stopped.
  void drop_route() { route_ = {}; }
  // What came since the last take(), counted from there.
  std::vector<Progress> take() {
    std::lock_guard lk(mu_);
    total_ = 0;
    return std::exchange(captured_, {});
  }

 private:
  control::PointerRoute route_;
  std::mutex mu_;
  int64_t total_ = 0;
  std::vector<Progress> captured_;
};

// The pointer's x on a display; with `warp_to`, after moving it there.
std::optional<int> pointer_x(const std::string& display, std::optional<int> warp_to = std::nullopt) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return std::nullopt;
  Window root = DefaultRootWindow(dpy), child;
  if (warp_to) XWarpPointer(dpy, 0, root, 0, 0, 0, 0, *warp_to, 540);
  XSync(dpy, False);
  int x = 0, y = 0, wx, wy;
  unsigned mask;
  const bool ok = XQueryPointer(dpy, root, &root, &child, &x, &y, &wx, &wy, &mask);
  XCloseDisplay(dpy);
  return ok ? std::optional<int>(x) : std::nullopt;
}

// B's side: this program run again with B's display. It prints "port N" once it listens; when
// the connection has closed, what it noted (print_progress), and ends.
class ControlledHost {
 public:
  static std::unique_ptr<ControlledHost> start(const std::string& display) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {self, kControlledHostFlag, display};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      return nullptr;
    }
    auto host = std::unique_ptr<ControlledHost>(new ControlledHost(pid, ::fdopen(fds[0], "r")));
    char line[64];
    unsigned port = 0;
    if (!host->out_ || !std::fgets(line, sizeof line, host->out_) || std::sscanf(line, "port %u", &port) != 1 || port == 0) return nullptr;
    host->port = static_cast<uint16_t>(port);
    return host;
  }
  // Ends B's side unless it has reported (it waits for a connection until then).
  ~ControlledHost() {
    if (!reported_) ::kill(pid_, SIGTERM);
    if (out_) std::fclose(out_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // What B noted, once the connection has closed: its datagram reads and injection calls.
  void read_report(std::vector<Progress>& reads, std::vector<Progress>& calls) {
    char line[96];
    std::vector<Progress>* into = nullptr;
    long long at = 0, cumulative = 0;
    while (out_ && std::fgets(line, sizeof line, out_)) {
      if (std::strncmp(line, "reads", 5) == 0) into = &reads;
      else if (std::strncmp(line, "calls", 5) == 0) into = &calls;
      else if (into && std::sscanf(line, "%lld %lld", &at, &cumulative) == 2) into->push_back({at, cumulative});
    }
    reported_ = true;
  }
  uint16_t port = 0;

 private:
  ControlledHost(pid_t pid, FILE* out) : pid_(pid), out_(out) {}
  pid_t pid_;
  FILE* out_;
  bool reported_ = false;
};

// The same moves' raw events on A: the k-th one-pixel event is move k.
std::vector<double> own_hop(const std::vector<RawMotionObserver::Event>& seen, const std::vector<int64_t>& sent) {
  std::vector<double> lat;
  for (size_t k = 0, i = 0; k < seen.size() && i < sent.size(); ++k)
    if (seen[k].x == 1) lat.push_back(static_cast<double>(seen[k].at_ns - sent[i++]) / 1e6);
  return lat;
}

// B's raw motion carries the injected absolute x: how far right of `x0` each event is.
std::vector<Progress> progress_on_b(const std::vector<RawMotionObserver::Event>& seen, int x0) {
  std::vector<Progress> out;
  for (const auto& e : seen) out.push_back({e.at_ns, std::llround(e.x) - x0});
  return out;
}

void print_progress(const char* title, const std::vector<Progress>& list) {
  std::printf("%s\n", title);
  for (const auto& e : list) std::printf("%lld %lld\n", static_cast<long long>(e.at_ns), static_cast<long long>(e.cumulative_dx));
}

// The part of `list` after `from`, its motion counted from there.
std::vector<Progress> since(const std::vector<Progress>& list, int64_t from) {
  std::vector<Progress> out;
  int64_t base = 0;
  for (const auto& e : list) {
    if (e.at_ns < from) base = e.cumulative_dx;
    else out.push_back({e.at_ns, e.cumulative_dx - base});
  }
  return out;
}

}  // namespace

int controlled_host_main(const std::string& display) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the series that started it
  if (auto r = platform::x11::install_x11_desktop(display); !r) {
    std::fprintf(stderr, "controlled host: %s\n", r.error().c_str());
    return 1;
  }
  base::Runtime rt{1, "bench-b"};
  auto ep = net::quic::make_endpoint(rt.executor(), quic_config());
  if (!ep) return 1;
  std::printf("port %u\n", static_cast<unsigned>((*ep)->local_port()));
  std::fflush(stdout);
  auto accepted = rt.block_on(accept_one(*ep));
  if (!accepted) return 1;
  ControlledSide b(rt.executor(), accepted);
  std::atomic<bool> ended{false};
  std::thread renewer([&] {
    for (int tick = 1; !ended; ++tick) {
      std::this_thread::sleep_for(50ms);
      if (tick % 20 == 0) b.port->renew();
    }
  });
  (void)rt.block_on(b.receiver.join());
  ended = true;
  renewer.join();
  (*ep)->close();
  {
    std::lock_guard lk(b.conn->mu);
    print_progress("reads", b.conn->arrivals);
  }
  {
    std::lock_guard lk(b.injector.mu);
    print_progress("calls", b.injector.calls);
  }
  std::fflush(stdout);
  platform::reset_desktop();
  return 0;
}

void x_hosts_series(Pair& p, double seconds) {
  std::printf("== real X input: a fake physical move on A's Xvfb -> the X11 capture -> QUIC -> the X11 injector on B's Xvfb,\n"
              "   timed to B's raw motion event; %d moves/s for %.0f s\n",
              kRate, seconds);
  const size_t n = static_cast<size_t>(seconds * kRate);
  const int width = static_cast<int>(std::min<size_t>(32000, std::max<size_t>(2000, n + kWarmUpMoves + kStartX + 500)));
  auto xa = testing::XvfbServer::start(540, 559);
  auto xb = xa ? testing::XvfbServer::start(540, 559, std::to_string(width) + "x1080x24") : std::nullopt;
  if (!xa || !xb) {
    std::printf("real X series skipped: Xvfb did not start\n");
    return;
  }
  auto hands_a = tools::PhysicalInput::open(xa->name());
  auto hands_b = tools::PhysicalInput::open(xb->name());
  auto seen_a = RawMotionObserver::open(xa->name());
  auto seen_b = RawMotionObserver::open(xb->name());
  if (!hands_a || !hands_b || !seen_a || !seen_b) {
    std::printf("real X series skipped: %s\n", !hands_a ? hands_a.error().c_str() : !hands_b ? hands_b.error().c_str() : "no XInput2 observer");
    return;
  }

  // B's own X hop, before anything injects there.
  std::vector<double> hop_b;
  for (size_t i = 0; i < kHopSamples; ++i) {
    const size_t k = seen_b->count();
    const int64_t sent = mono_ns();
    (*hands_b)->move(i % 2 == 0 ? 1 : -1, 0);
    if (auto at = seen_b->wait_for(k, 50ms)) hop_b.push_back(static_cast<double>(*at - sent) / 1e6);
    std::this_thread::sleep_for(2ms);
  }
  (void)pointer_x(xb->name(), kStartX);

  if (auto r = platform::x11::install_x11_desktop(xa->name()); !r) {
    std::printf("real X series skipped: %s\n", r.error().c_str());
    return;
  }
  platform::x11::install_x11_capture(xa->name());
  auto host = ControlledHost::start(xb->name());
  if (!host) {
    std::printf("real X series skipped: B's side did not start\n");
    platform::reset_capture_backend();
    platform::reset_desktop();
    return;
  }
  auto client = p.connect_to(host->port);
  control::PointerSenderOptions so;
  so.log_writer = [](std::string) {};
  auto route = control::start_pointer_sender(p.client_rt.executor(), client, std::make_shared<transport::SessionMetrics>(), false, std::move(so));
  route.set_epoch(1);
  auto sink = std::make_shared<RouteSink>(route);
  auto capture = input::new_capture_service();
  (void)input::install_capture_sink(*capture, sink);
  auto started = input::start_capture_service(*capture);
  base::Status remote;
  if (!started) remote = base::fail(started.error());
  else if (auto on = input::set_remote_control_capture(*capture, true); !on) remote = base::fail(on.error());
  std::vector<int64_t> sent(n);
  std::vector<RawMotionObserver::Event> on_a, on_b;
  std::optional<int> x0;
  std::vector<Progress> captured, reads, calls;
  int64_t series_start = 0;
  if (remote) {
    std::this_thread::sleep_for(200ms);  // the grab is taken on the capture thread
    MotionSchedule warm_up(kRate, mono_ns());
    for (size_t i = 0; i < kWarmUpMoves; ++i) {
      warm_up.wait_next();
      (*hands_a)->move(1, 0);
    }
    std::this_thread::sleep_for(300ms);
    x0 = pointer_x(xb->name());
    (void)seen_a->take();
    (void)seen_b->take();
    (void)sink->take();
    series_start = mono_ns();
    MotionSchedule schedule(kRate, series_start);
    for (size_t i = 0; i < n; ++i) {
      schedule.wait_next();
      sent[i] = mono_ns();
      (*hands_a)->move(1, 0);
    }
    std::this_thread::sleep_for(300ms);
    on_a = seen_a->take();
    on_b = seen_b->take();
    captured = sink->take();
  }
  (void)input::set_remote_control_capture(*capture, false);
  (void)input::stop_capture_service(*capture);
  sink->drop_route();
  route = {};
  client->close(0, "");
  host->read_report(reads, calls);
  host.reset();
  if (!remote) {
    std::printf("real X series skipped: capture: %s\n", remote.error().c_str());
  } else {
    const Figures bare = bare_run(p, kRate, seconds, false);
    const auto b_progress = x0 ? progress_on_b(on_b, *x0) : std::vector<Progress>();
    int64_t moved = 0, captured_px = 0;
    Figures path = figures_of(motion_latencies(b_progress, sent, &moved), n);
    path.delivered = 100.0 * static_cast<double>(moved) / static_cast<double>(n);
    const auto to_capture = motion_latencies(captured, sent, &captured_px);
    path.split = "to the capture's sink call on A";
    path.read_p50 = percentile(to_capture, 0.5);
    path.read_p99 = percentile(to_capture, 0.99);
    const Figures hop_a = figures_of(own_hop(on_a, sent), n), hop_b_figures = figures_of(hop_b, kHopSamples);
    print("move A -> raw event on B", path, true, 3.0);
    std::printf("   (captured on A: %lld of %zu px; B's pointer moved %lld px)\n", static_cast<long long>(captured_px), n,
                static_cast<long long>(moved));
    const auto to_read = motion_latencies(since(reads, series_start), sent);
    const auto to_call = motion_latencies(since(calls, series_start), sent);
    std::printf("   (on B: to the datagram's read p50 %.3f ms, p99 %.3f ms; to the injection call p50 %.3f ms, p99 %.3f ms)\n",
                percentile(to_read, 0.5), percentile(to_read, 0.99), percentile(to_call, 0.5), percentile(to_call, 0.99));
    print("move, A's own X hop", hop_a, false, 0);
    print("move, B's own X hop", hop_b_figures, false, 0);
    print("bare QUIC datagram one-way", bare, false, 0);
    const double own = path.p50 - hop_a.p50 - hop_b_figures.p50;
    std::printf("program's own share at p50 (A -> B less both X hops' p50) %.3f ms, %.3f ms above the bare datagram's p50   "
                "target within 0.3 ms, 100%%: %s\n",
                own, own - bare.p50, own - bare.p50 <= 0.3 && path.delivered >= 100.0 ? "met" : "missed");
  }
  capture.reset();
  sink.reset();
  platform::reset_capture_backend();
  platform::reset_desktop();
}

}  // namespace danvelo::bench::pointer_e2e
