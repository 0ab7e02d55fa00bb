// Runs a fuzz target (the libFuzzer entry point) without libFuzzer: seeds from a corpus folder,
// then a fixed-seed mutation loop for a bounded number of runs and a bounded time, whichever ends
// first (a busy machine runs fewer inputs, never past the test's timeout). Files given as
// arguments are replayed instead. The sanitizer build turns any fault into a failure.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void run(const std::string& input) { LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size()); }

std::string mutate(std::string s, const std::vector<std::string>& pool, std::mt19937_64& rng) {
  auto pick = [&](size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); };
  int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    switch (rng() % 7) {
      case 0:  // flip a bit
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:  // random byte
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng());
        break;
      case 2:  // insert bytes
        s.insert(pick(s.size() + 1), std::string(1 + pick(4), static_cast<char>(rng())));
        break;
      case 3:  // erase a range
        if (!s.empty()) {
          size_t at = pick(s.size());
          s.erase(at, 1 + pick(std::min<size_t>(8, s.size() - at)));
        }
        break;
      case 4: {  // splice from another input
        const std::string& o = pool[pick(pool.size())];
        if (!o.empty()) {
          size_t from = pick(o.size());
          s.insert(pick(s.size() + 1), o.substr(from, 1 + pick(o.size() - from)));
        }
        break;
      }
      case 5:  // truncate
        if (!s.empty()) s.resize(pick(s.size()));
        break;
      case 6: {  // interesting bytes
        static const char* const kTokens[] = {"\x00", "\xff", "\x7f", "\x80", "{", "}", "[", "]", "\"", ":", ",", "-1", "1e999", "null"};
        const char* t = kTokens[pick(sizeof kTokens / sizeof *kTokens)];
        s.insert(pick(s.size() + 1), std::string(t, t[0] ? std::char_traits<char>::length(t) : 1));
        break;
      }
    }
    if (s.size() > 1 << 16) s.resize(1 << 16);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) run(read_all(argv[i]));
    return 0;
  }
  std::vector<std::string> pool{""};
  if (const char* dir = std::getenv("DANVELO_FUZZ_CORPUS"); dir && std::filesystem::is_directory(dir))
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.is_regular_file()) pool.push_back(read_all(e.path()));
  for (const auto& s : pool) run(s);
  long runs = 20000;
  if (const char* r = std::getenv("DANVELO_FUZZ_RUNS")) runs = std::atol(r);
  long seconds = 60;
  if (const char* t = std::getenv("DANVELO_FUZZ_SECONDS")) seconds = std::atol(t);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::mt19937_64 rng(0xD4A7E10);
  long done = 0;
  for (; done < runs && std::chrono::steady_clock::now() < end; ++done) {
    std::string input = mutate(pool[static_cast<size_t>(rng() % pool.size())], pool, rng);
    run(input);
    if (pool.size() < 512 && rng() % 64 == 0) pool.push_back(input);
  }
  std::printf("fuzz: %ld of %ld runs over %zu seeds in at most %ld s, no fault\n", done, runs, pool.size(), seconds);
  return 0;
}
