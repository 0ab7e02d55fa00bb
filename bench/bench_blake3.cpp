// BLAKE3 throughput on 1 KiB, 64 KiB and 16 MiB inputs, beside the reference tool
// `b3sum --num-threads 1` hashing the same bytes in the same run.
//
// The reference is timed as a whole process over a file named N times on its command line,
// minus the same process over the file named once; that leaves b3sum's per-input cost (its
// hashing plus opening and reading the file from the page cache). For small inputs the file
// handling dominates, so the 16 MiB row is the one that compares hashing speed.
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "crypto/blake3.h"

extern char** environ;

namespace {

using danvelo::crypto::Blake3Backend;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Bytes per second of our hasher over `data`, best of five runs of at least 0.2 s each.
double ours(const std::vector<uint8_t>& data) {
  double best = 0;
  volatile uint8_t sink = 0;
  for (int run = 0; run < 5; ++run) {
    size_t n = 0;
    auto t0 = Clock::now();
    double el;
    do {
      auto d = danvelo::crypto::blake3(data);
      sink = sink ^ d[0];
      ++n;
    } while ((el = seconds_since(t0)) < 0.2);
    best = std::max(best, static_cast<double>(n * data.size()) / el);
  }
  (void)sink;
  return best;
}

// Wall time of one b3sum run over `file` named `count` times; negative when it cannot run.
double time_b3sum(const std::string& file, size_t count) {
  std::vector<std::string> args = {"/usr/bin/b3sum", "--num-threads", "1", "--no-names"};
  for (size_t i = 0; i < count; ++i) args.push_back(file);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  auto t0 = Clock::now();
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  double el = seconds_since(t0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return el;
}

// Bytes per second of b3sum's per-input cost over `data`; negative when b3sum is missing.
double reference(const std::vector<uint8_t>& data, const std::filesystem::path& dir) {
  auto file = (dir / ("input-" + std::to_string(data.size()))).string();
  {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  // Enough copies for about 256 MiB, at most 2000 names on one command line.
  size_t count = std::clamp<size_t>((256u << 20) / data.size(), 8, 2000);
  double one = 1e9, many = 1e9;
  for (int run = 0; run < 5; ++run) {
    double a = time_b3sum(file, 1);
    double b = time_b3sum(file, count + 1);
    if (a < 0 || b < 0) return -1;
    one = std::min(one, a);
    many = std::min(many, b);
  }
  double per_input = (many - one) / static_cast<double>(count);
  if (per_input <= 0) return -1;
  return static_cast<double>(data.size()) / per_input;
}

std::string size_label(size_t n) {
  if (n >= (1u << 20)) return std::to_string(n >> 20) + " MiB";
  return std::to_string(n >> 10) + " KiB";
}

}  // namespace

int main() {
  const bool have_b3sum = ::access("/usr/bin/b3sum", X_OK) == 0;
  auto dir = std::filesystem::temp_directory_path() / ("danvelo-bench-blake3-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::mt19937_64 rng(42);

  const auto best = danvelo::crypto::blake3_active_backend();
  std::printf("BLAKE3 single-thread throughput (MiB/s); active backend: %s\n",
              std::string(danvelo::crypto::blake3_backend_name(best)).c_str());
  std::printf("%-8s %10s %10s %10s %10s %12s %8s\n", "input", "portable", "sse4.1", "avx2", "avx512", "b3sum -t1",
              "ratio");
  for (size_t size : {size_t{1} << 10, size_t{64} << 10, size_t{16} << 20}) {
    std::vector<uint8_t> data(size);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    double figures[4] = {-1, -1, -1, -1};
    for (auto backend : danvelo::crypto::blake3_supported_backends()) {
      danvelo::crypto::blake3_select_backend(backend);
      figures[static_cast<int>(backend)] = ours(data);
    }
    danvelo::crypto::blake3_select_backend(best);
    double ref = have_b3sum ? reference(data, dir) : -1;
    double mine = figures[static_cast<int>(best)];
    auto mib = [](double bps) { return bps / (1024.0 * 1024.0); };
    std::printf("%-8s", size_label(size).c_str());
    for (double f : figures) f < 0 ? std::printf(" %10s", "-") : std::printf(" %10.0f", mib(f));
    if (ref > 0) std::printf(" %12.0f %8.2f\n", mib(ref), mine / ref);
    else std::printf(" %12s %8s\n", "n/a", "n/a");
  }
  std::printf("ratio = active backend / b3sum (target >= 0.50); b3sum rows below 16 MiB include its per-file cost\n");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
