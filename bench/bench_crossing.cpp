// Two hosts in network namespaces (A in dvh1, B in dvh2), each danvelo-testhost in network mode
// on its own Xvfb, B placed on A's right edge and in control after a crossing. Each sample is
// one fake physical event on A (a one-pixel move, or a key press and release) timed until its
// raw event arrives on B's X server, printed beside the same event's raw arrival on A's own X
// server (one X event hop) measured in the same run. Samples are spaced so that each one's raw
// event is told apart from the next. Targets: motion p50 <= 1.5 ms, p99 <= 3 ms; key p50 <= 1 ms.
// Then a stream of one-pixel moves at 500/s (1.5 to 2.5 ms apart, in runs of 800 in one
// direction with 100 ms between runs): each move's latency to B (the first raw position on B that
// shows it) and on A's own X server, the moves lost and the fraction of the displacement that
// reached B; once alone and once while B downloads a file from A through a 1 Gbit/s token bucket
// on both bridge ports (tc tbf). Targets: 100 % of displacement; under the download, motion p99
// <= 5 ms.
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
#include <random>
#include <thread>

#include "support/netns_host.h"
#include "tools/fake_input.h"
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

// One-pixel moves on A at 500/s for `seconds`, in runs of kRun moves one way then the other,
// with a 100 ms pause at each turn so that no pointer packet sums moves of both directions.
// B's raw motion carries absolute positions (its injection is absolute): move j of a run is
// delivered by the first position at least j pixels along from where the run started. A's raw
// motion is relative: the k-th one-pixel line of a run is move k.
StreamResult stream_moves(tools::PhysicalInput& h, XiRecorder& on_a, XiRecorder& on_b, int seconds) {
  constexpr int kRun = 800;
  StreamResult out;
  on_a.clear();
  on_b.clear();
  h.move(1, 0);
  std::optional<double> x0;
  for (auto until = steady_clock::now() + 1s; !x0 && steady_clock::now() < until;)
    if (auto l = on_b.next_line(100ms)) x0 = motion_x(*l);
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
  const size_t total = static_cast<size_t>(500 * seconds);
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
    // 2 ms on average, spread over 1.5..2.5 ms: a mouse's own clock keeps no fixed phase to the
    // sender's 2 ms tick, and a fixed phase would make every move wait the same share of it.
    next += microseconds(1500 + static_cast<int>(jitter() % 1001));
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

void print_stream(const char* title, const StreamResult& r) {
  std::printf("%s\n", title);
  print("  move, A's own X hop", r.on_a, r.sent);
  print("  move, A -> B", r.on_b, r.sent);
  std::printf("  displacement reached B: %.2f %% (%zu of %zu px)\n", r.sent ? 100.0 * static_cast<double>(r.b_moves) / static_cast<double>(r.sent) : 0.0,
              r.b_moves, r.sent);
}

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace

int main(int argc, char** argv) {
  size_t samples = 300;
  int stream_seconds = 10;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--samples") == 0) samples = static_cast<size_t>(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--stream-seconds") == 0) stream_seconds = std::max(1, std::atoi(argv[i + 1]));
  }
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
  std::fflush(stdout);

  print_stream("stream of 500 moves/s, idle network (one X hop beside it)", stream_moves(h, *on_a, *on_b, stream_seconds));
  std::printf("targets: move p50 <= 1.5 ms, p99 <= 3 ms, 100 %% of displacement; still remote: %s\n",
              phase(*a) == "remote" ? "yes" : "no");
  std::fflush(stdout);

  // The same stream while B downloads a file from A again and again through a 1 Gbit/s token
  // bucket on both bridge ports: the download's data and the pointer packets share the queue
  // towards B.
  const auto file = root / "bulk.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
    for (int i = 0; i < 256; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  auto added = a->invoke("upload_files_to_cache", Json{{"paths", Json::array({file.string()})}});
  const std::string file_id = added && added->is_array() && added->size() == 1 ? text((*added)[0], "fileId") : std::string();
  bool listed = !file_id.empty() && eventually(
                                        [&] {
                                          auto files = b->invoke("get_cached_transfers");
                                          if (!files || !files->is_array()) return false;
                                          for (const auto& f : *files)
                                            if (text(f, "fileId") == file_id) return true;
                                          return false;
                                        },
                                        10s);
  const std::string tbf = "rate 1gbit burst 256kb latency 5ms";
  bool shaped = listed;
  for (const auto& host : {hosts[0], hosts[1]})
    shaped = shaped && shell("tc qdisc replace dev " + host + "-br root tbf " + tbf);
  if (!shaped) {
    std::fprintf(stderr, "bulk run not set up (upload listed: %s)\n", listed ? "yes" : "no");
  } else {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> bytes{0};
    const auto downloads = root / "b-downloads";
    auto bulk = std::async(std::launch::async, [&] {
      std::string error;
      while (!stop) {
        auto saved = b->invoke("save_transfer_file", Json{{"fileId", file_id}, {"uploaderDeviceId", paired->a_device}, {"targetDir", downloads.string()}, {"askLocation", false}});
        if (!saved || !saved->is_string()) {
          if (!stop) error = saved ? "unexpected answer" : saved.error();
          break;
        }
        std::error_code ec;
        bytes += std::filesystem::file_size(saved->get<std::string>(), ec);
        std::filesystem::remove(saved->get<std::string>(), ec);
      }
      return error;
    });
    std::this_thread::sleep_for(1s);  // the download's window opens
    const uint64_t bytes0 = bytes;
    auto t0 = steady_clock::now();
    auto loaded = stream_moves(h, *on_a, *on_b, stream_seconds);
    const double secs = duration<double>(steady_clock::now() - t0).count();
    const double mbit = static_cast<double>(bytes - bytes0) * 8 / 1e6 / secs;
    stop = true;
    (void)b->invoke("cancel_transfer_download", Json{{"fileId", file_id}, {"uploaderDeviceId", paired->a_device}});
    const std::string error = bulk.get();
    char title[200];
    std::snprintf(title, sizeof title, "stream of 500 moves/s during B's download from A (tbf %s on both ports; %.0f Mbit/s of whole files%s%s)",
                  tbf.c_str(), mbit, error.empty() ? "" : "; download error: ", error.c_str());
    print_stream(title, loaded);
    std::printf("targets: move p99 <= 5 ms under the download, 100 %% of displacement; still remote: %s\n",
                phase(*a) == "remote" ? "yes" : "no");
  }
  for (const auto& host : {hosts[0], hosts[1]}) (void)shell("tc qdisc del dev " + host + "-br root 2>/dev/null");
  hands->reset();  // before the X servers go
  on_a.reset();
  on_b.reset();
  b.reset();
  a.reset();
  std::filesystem::remove_all(root);
  return 0;
}
