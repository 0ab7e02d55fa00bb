// Upload of one large file into the transfer cache, beside `cp` of the same file.
//
//   bench_transfer_cache [size_mib=1024] [folder=$TMPDIR or /tmp]
//
// Each round copies the same source (warm in the page cache) once with /usr/bin/cp and once
// through copy_into_cache into an empty cache (fast hash + copy; no cached copy shares its fast
// hash, so no whole-content digest is needed), with the written data flushed between the timed
// runs; the best of six rounds counts, their order alternating. Also timed: the same file again (instant reuse: the
// whole-content digests of the source and of the cached copy), and a file equal to it at head
// and tail but not in the middle (both digests, then a copy).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "diagnostics/log.h"
#include "transfer/transfer_cache.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace danvelo;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

bool make_source(const fs::path& path, uint64_t bytes, uint8_t middle = 0) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<uint8_t> block(4u << 20);
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (auto& b : block) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<uint8_t>(x);
  }
  for (uint64_t done = 0; done < bytes;) {
    block[0] = static_cast<uint8_t>(done >> 22);  // blocks differ
    if (done == bytes / 2 / block.size() * block.size()) block[1] ^= middle;
    size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), bytes - done));
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) {
      ::close(fd);
      return false;
    }
    done += n;
  }
  ::close(fd);
  return true;
}

void warm(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buf(4u << 20);
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::close(fd);
}

bool run_cp(const fs::path& from, const fs::path& to) {
  std::string prog = "/usr/bin/cp", a = from.string(), b = to.string();
  char* argv[] = {prog.data(), a.data(), b.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const char* tmp = std::getenv("TMPDIR");
  fs::path base = argc > 2 ? fs::path(argv[2]) : fs::path(tmp && *tmp ? tmp : "/tmp");
  fs::path dir = base / ("danvelo-bench-transfer-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  setenv("CHRONIK_DIR", (dir / "logs").c_str(), 1);
  const uint64_t bytes = mib << 20;
  const fs::path source = dir / "source.bin", twin = dir / "twin.bin";
  if (!make_source(source, bytes) || !make_source(twin, bytes, 0x5a)) {
    std::fprintf(stderr, "cannot write the sources in %s\n", dir.c_str());
    return 1;
  }
  ::sync();
  warm(source);
  warm(twin);

  auto cache = transfer::load_transfer_cache(dir / "app");
  if (!cache) {
    std::fprintf(stderr, "%s\n", cache.error().c_str());
    return 1;
  }
  double best_cp = 1e9, best_upload = 1e9, best_instant = 1e9, best_twin = 1e9;
  std::string fast_hash;
  auto time_cp = [&] {
    fs::remove(dir / "cp.bin");
    ::sync();
    auto t = Clock::now();
    if (!run_cp(source, dir / "cp.bin")) return false;
    best_cp = std::min(best_cp, seconds_since(t));
    return true;
  };
  auto time_upload = [&] {
    (void)transfer::clear_transfer_cache(**cache);
    ::sync();
    auto t = Clock::now();
    auto r = transfer::copy_into_cache(**cache, source.string(), "kv-bench", "bench");
    double took = seconds_since(t);
    if (!r || r->is_instant) return false;
    fast_hash = r->fast_hash;
    best_upload = std::min(best_upload, took);
    return true;
  };
  // Alternating which goes first, so neither always meets the other's write-back.
  for (int round = 0; round < 6; ++round) {
    bool ok = round % 2 ? time_upload() && time_cp() : time_cp() && time_upload();
    if (!ok) {
      std::fprintf(stderr, "round %d failed\n", round);
      return 1;
    }
  }
  for (int round = 0; round < 3; ++round) {
    if (!time_upload()) return 1;
    ::sync();
    auto t = Clock::now();
    auto again = transfer::copy_into_cache(**cache, source.string(), "kv-bench", "bench");
    double took = seconds_since(t);
    if (!again || !again->is_instant) {
      std::fprintf(stderr, "second upload was not instant\n");
      return 1;
    }
    best_instant = std::min(best_instant, took);
    ::sync();
    t = Clock::now();
    auto other = transfer::copy_into_cache(**cache, twin.string(), "kv-bench", "bench");
    took = seconds_since(t);
    if (!other || other->is_instant || other->fast_hash != fast_hash) {
      std::fprintf(stderr, "the twin was not copied under the same fast hash\n");
      return 1;
    }
    best_twin = std::min(best_twin, took);
  }
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("file size                    %llu MiB\n", static_cast<unsigned long long>(mib));
  std::printf("cp                           %8.1f MB/s  (%.3f s)\n", mb / best_cp, best_cp);
  std::printf("upload into cache            %8.1f MB/s  (%.3f s)  %.2fx of cp (target >= 0.70x)\n", mb / best_upload, best_upload,
              best_cp / best_upload);
  std::printf("upload again (instant reuse) %8.1f MB/s  (%.3f s)\n", mb / best_instant, best_instant);
  std::printf("upload of a fast-hash twin   %8.1f MB/s  (%.3f s)  %.2fx of cp\n", mb / best_twin, best_twin, best_cp / best_twin);
  std::error_code ec;
  fs::remove_all(dir, ec);
  diagnostics::reset_logging_for_test();
  return 0;
}
