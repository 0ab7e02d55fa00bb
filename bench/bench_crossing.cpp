// Two hosts in network namespaces (A in dvh1, B in dvh2), each danvelo-testhost in network mode
// on its own Xvfb, B placed on A's right edge and in control after a crossing. Each sample is
// one fake physical event on A (a one-pixel move, or a key press and release) timed until its
// raw event arrives on B's X server, printed beside the same event's raw arrival on A's own X
// server (one X event hop) measured in the same run. Samples are spaced so that each one's raw
// event is told apart from the next. Targets: motion p50 <= 1.5 ms, p99 <= 3 ms; key p50 <= 1 ms.
// Usage: scripts/netns --hosts 2 bench_crossing [--samples N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "support/netns_host.h"
#include "tools/fake_input.h"

using namespace danvelo;
using namespace danvelo::testing;
using namespace std::chrono;

namespace {

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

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

}  // namespace

int main(int argc, char** argv) {
  size_t samples = 300;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--samples") == 0) samples = static_cast<size_t>(std::atoi(argv[i + 1]));
  if (!std::getenv("DANVELO_TESTHOST")) ::setenv("DANVELO_TESTHOST", DANVELO_TESTHOST_DEFAULT, 1);
  if (!std::getenv("DANVELO_XI_RECORD")) ::setenv("DANVELO_XI_RECORD", DANVELO_XI_RECORD_DEFAULT, 1);
  auto hosts = netns_words("DANVELO_NETNS_HOSTS");
  if (hosts.size() < 2) {
    std::fprintf(stderr, "run me inside scripts/netns --hosts 2\n");
    return 2;
  }
  auto root = std::filesystem::temp_directory_path() / ("danvelo-bench-crossing-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::string why;
  auto a = NetnsHost::start({.netns = hosts[0], .data_dir = root / "a", .display_first = 550}, &why);
  auto b = a ? NetnsHost::start({.netns = hosts[1], .data_dir = root / "b", .display_first = 570}, &why) : nullptr;
  if (!a || !b) {
    std::fprintf(stderr, "hosts did not start: %s\n", why.c_str());
    return 1;
  }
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
  if (!hands || !on_a || !on_b) return 1;
  auto& h = **hands;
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
  std::printf("targets: move p50 <= 1.5 ms, p99 <= 3 ms; key p50 <= 1 ms; still remote: %s\n", phase(*a) == "remote" ? "yes" : "no");
  hands->reset();  // before the X servers go
  on_a.reset();
  on_b.reset();
  b.reset();
  a.reset();
  std::filesystem::remove_all(root);
  return 0;
}
