// A stopped clipboard owner on the controlled computer. A (dvh1) controls B (dvh2, on A's right
// edge), each a test host on its own Xvfb with clipboard sync on, while B's clipboard is held by an
// xclip. A's user copies a text; before writing it, B looks at what its clipboard holds. With the
// owner stopped (SIGSTOP) each of those reads waits for the X selection's timeout. Measured over
// the look, from A's copy until B has written the text (at most 20 s):
// - the frames from B as A sees them (A's reliable frames received, polled every 5 ms: B's
//   Heartbeat every 250 ms and its answers to A's): the gaps between them;
// - A's mouse moving at 100 motions/s (real input on A's Xvfb): the motions reaching B's X server
//   and the gaps between them.
// Beside it in the same run, the same window's length with B's owner running (the reference) and
// the heartbeat's own period, 250 ms. Targets: no gap between B's frames over 400 ms; every
// motion reaches B.
// Usage: scripts/netns --hosts 2 bench_clipboard_stopped_owner [--rounds N]   (N stopped looks, 3 by default)
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "bench_hosts.h"
#include "bench_stats.h"
#include "support/netns_host.h"
#include "tools/fake_input.h"

using namespace danvelo;
using namespace danvelo::testing;
using namespace std::chrono;

using danvelo::bench::percentile;

namespace {

std::optional<std::string> on_display(const NetnsHost& host, const std::string& command) {
  auto out = host.data_dir() / "xclip.out";
  NetnsProcess p(host.netns(), {"sh", "-c", command}, {"DISPLAY=" + host.display()}, out, host.data_dir() / "xclip.err");
  if (!p.wait_exit(seconds(10)) || !WIFEXITED(p.exit_status()) || WEXITSTATUS(p.exit_status()) != 0) return std::nullopt;
  std::ifstream in(out, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t count_events(const NetnsHost& host, const std::string& event) {
  const std::string log = host.app_log();
  size_t n = 0;
  for (size_t at = log.find(event); at != std::string::npos; at = log.find(event, at + 1)) ++n;
  return n;
}

// An xclip on B holding `word` as B's clipboard owner; its process id.
std::optional<pid_t> start_owner(const NetnsHost& b, const std::string& word) {
  auto pid = on_display(b, "printf " + word + " | setsid xclip -selection clipboard -i -quiet >/dev/null 2>&1 & echo $!");
  if (!pid) return std::nullopt;
  const pid_t owner = std::stoi(*pid);
  if (!eventually([&] { return on_display(b, "xclip -selection clipboard -o").value_or("") == word; }, 10s, 100ms)) return std::nullopt;
  return owner;
}

struct Window {
  double seconds = 0;
  bool written = false;  // B wrote the text within the window
  double written_after = 0;  // s from A's copy
  std::vector<double> frame_gaps, motion_gaps;  // ms
  size_t frames = 0, moves = 0, motions = 0;
};

// The gaps between consecutive instants, and from the window's start to the first and from the
// last to its end (a silence at either end counts).
std::vector<double> gaps(const std::vector<steady_clock::time_point>& at, steady_clock::time_point from, steady_clock::time_point to) {
  std::vector<double> out;
  auto last = from;
  for (auto t : at) {
    out.push_back(duration<double, std::milli>(t - last).count());
    last = t;
  }
  out.push_back(duration<double, std::milli>(to - last).count());
  return out;
}

// Copies `word` on A and measures for `limit`, or only until B has written it (`written`) when
// `until_written`.
Window measure(NetnsHost& a, tools::PhysicalInput& hands, XiRecorder& on_b, const std::string& word,
               const std::function<bool()>& written, milliseconds limit, bool until_written) {
  std::atomic<bool> stop{false};
  std::vector<steady_clock::time_point> frames, motions;
  std::mutex mu;
  std::thread poller([&] {
    uint64_t last_frames = 0;
    bool first = true;
    while (!stop) {
      auto live = sessions_in(a, "authenticated");
      const auto now = steady_clock::now();
      if (live.size() == 1 && live[0]["metrics"].is_object()) {
        const auto& m = live[0]["metrics"];
        const uint64_t got = m.value("reliableFramesReceived", uint64_t{0});
        std::lock_guard lock(mu);
        if (!first && got != last_frames) frames.push_back(now);
        last_frames = got;
        first = false;
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  std::thread reader([&] {
    while (!stop)
      if (auto l = on_b.next_line(20ms); l && l->rfind("motion ", 0) == 0) {
        std::lock_guard lock(mu);
        motions.push_back(steady_clock::now());
      }
  });
  std::this_thread::sleep_for(300ms);  // the poller's first reading
  on_b.clear();
  const auto from = steady_clock::now();
  {
    std::lock_guard lock(mu);
    frames.clear();
    motions.clear();
  }
  std::thread copier([&] { (void)on_display(a, "printf %s " + word + " | xclip -selection clipboard -i"); });
  Window w;
  // 100 motions/s, 50 one way then 50 back, so B's pointer stays clear of its edges.
  auto next = from;
  const auto until = from + limit;
  while (steady_clock::now() < until) {
    hands.move((w.moves / 50) % 2 == 0 ? 1 : -1, 0);
    hands.sync();
    ++w.moves;
    next += 10ms;
    std::this_thread::sleep_until(next);
    if (w.moves % 10 == 0 && !w.written && written()) {
      w.written = true;
      w.written_after = duration<double>(steady_clock::now() - from).count();
      if (until_written) break;
    }
  }
  const auto to = steady_clock::now();
  std::this_thread::sleep_for(200ms);  // the last motions' arrival
  stop = true;
  poller.join();
  reader.join();
  copier.join();
  std::lock_guard lock(mu);
  std::erase_if(frames, [&](auto t) { return t > to; });
  w.seconds = duration<double>(to - from).count();
  w.frames = frames.size();
  w.motions = motions.size();  // with the last ones' arrival after the window
  w.frame_gaps = gaps(frames, from, to);
  std::erase_if(motions, [&](auto t) { return t > to; });
  w.motion_gaps = gaps(motions, from, to);
  return w;
}

double max_of(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); }

void print(const char* title, const Window& w) {
  std::printf("%s: %.2f s; B wrote the text %.2f s after A's copy\n", title, w.seconds, w.written_after);
  std::printf("  frames from B seen on A          %4zu  gap p50 %6.1f ms  max %6.1f ms\n", w.frames, percentile(w.frame_gaps, 0.5),
              max_of(w.frame_gaps));
  std::printf("  motions reaching B               %4zu of %zu  gap p50 %6.1f ms  max %6.1f ms\n", w.motions, w.moves,
              percentile(w.motion_gaps, 0.5), max_of(w.motion_gaps));
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  auto started = bench::start_two_hosts("stopped-owner", 750, 770);
  if (!started) return 1;
  auto& a = started->a;
  auto& b = started->b;
  auto paired = pair_hosts(*a, *b);
  if (!paired || !connect_paired(*a, *b, *paired)) {
    std::fprintf(stderr, "pairing or connecting failed\n");
    return 1;
  }
  for (NetnsHost* h : {a.get(), b.get()})
    if (!h->invoke("set_clipboard_sync", Json{{"enabled", true}})) return 1;
  // B's watcher stays held, so that B takes no owner's text for a copy of its own to offer.
  if (!b->post("/test/clipboard-watcher", Json{{"held", true}}) || !place_on_right(*a, paired->b_device)) return 1;
  auto hands = in_netns(a->netns(), [&] { return tools::PhysicalInput::open(a->display()); });
  auto on_b = XiRecorder::start(*b);
  if (!hands || !on_b) return 1;
  auto& h = **hands;
  if (!eventually(
          [&] {
            h.move(40, 0);
            h.sync();
            return sharing_phase(*a) == "remote";
          },
          8s, 50ms)) {
    std::fprintf(stderr, "no crossing\n");
    return 1;
  }
  for (int i = 0; i < 10; ++i) h.move(20, 0);  // away from B's left edge
  h.sync();

  std::printf("B's clipboard owner stopped while A controls B and A's user copies a text (%d rounds)\n", rounds);
  bool met = true;
  for (int round = 1; round <= rounds; ++round) {
    const std::string stopped_word = "stopped-" + std::to_string(round), running_word = "running-" + std::to_string(round);
    auto owner = start_owner(*b, "owner-" + std::to_string(round));
    if (!owner) {
      std::fprintf(stderr, "xclip did not take B's clipboard\n");
      return 1;
    }
    ::kill(*owner, SIGSTOP);
    size_t applied = count_events(*b, "event=clipboard_text_applied");
    auto written = [&] { return count_events(*b, "event=clipboard_text_applied") > applied; };
    Window stopped = measure(*a, h, *on_b, stopped_word, written, 20s, true);
    if (!stopped.written) std::printf("round %d: B did not write the text within 20 s\n", round);
    ::kill(*owner, SIGKILL);
    ::kill(*owner, SIGCONT);
    // The reference: the same length of time, a copy with B's owner running.
    auto running = start_owner(*b, "owner-running-" + std::to_string(round));
    if (!running) {
      std::fprintf(stderr, "xclip did not take B's clipboard\n");
      return 1;
    }
    const auto length = milliseconds(static_cast<int64_t>(stopped.seconds * 1000));
    applied = count_events(*b, "event=clipboard_text_applied");
    Window reference = measure(*a, h, *on_b, running_word, written, length, false);
    ::kill(*running, SIGKILL);
    char title[96];
    std::snprintf(title, sizeof title, "round %d, B's owner stopped, from A's copy until B wrote it", round);
    print(title, stopped);
    std::snprintf(title, sizeof title, "round %d, the reference: B's owner running, as long", round);
    print(title, reference);
    const bool ok = stopped.written && max_of(stopped.frame_gaps) <= 400 && stopped.motions >= stopped.moves;
    std::printf("  targets: no gap between B's frames over 400 ms (the heartbeat's period 250 ms; the reference's largest %.1f ms), "
                "every motion reaches B: %s\n",
                max_of(reference.frame_gaps), ok ? "met" : "missed");
    met = met && ok;
  }
  std::printf("all rounds: %s\n", met ? "met" : "missed");
  return 0;
}
