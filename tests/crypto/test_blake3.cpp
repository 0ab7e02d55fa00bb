#include "crypto/blake3.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/temp_dir.h"

extern char** environ;

namespace danvelo::crypto {
namespace {

std::string hex(std::span<const uint8_t> bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += d[b >> 4];
    out += d[b & 15];
  }
  return out;
}

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 251);
  return v;
}

struct Vector {
  size_t len;
  std::string hash;  // 64 bytes of extended output
};

std::vector<Vector> load_vectors() {
  const char* dir = std::getenv("DANVELO_TESTDATA_DIR");
  EXPECT_NE(dir, nullptr);
  std::ifstream in(std::filesystem::path(dir ? dir : ".") / "blake3_vectors.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = base::json::parse_strict(text);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error());
  std::vector<Vector> out;
  if (!doc) return out;
  for (const auto& c : (*doc)["cases"]) out.push_back({c["input_len"].get<size_t>(), c["hash"].get<std::string>()});
  return out;
}

// Runs every test body once per backend this CPU supports.
class Blake3Backends : public ::testing::TestWithParam<Blake3Backend> {
 protected:
  void SetUp() override {
    previous_ = blake3_active_backend();
    if (!blake3_select_backend(GetParam())) GTEST_SKIP() << "CPU lacks " << blake3_backend_name(GetParam());
  }
  void TearDown() override { blake3_select_backend(previous_); }
  Blake3Backend previous_{};
};

TEST_P(Blake3Backends, MatchesReferenceVectorsWholeAndExtended) {
  auto vectors = load_vectors();
  ASSERT_GT(vectors.size(), 30u);
  for (const auto& v : vectors) {
    auto input = pattern(v.len);
    EXPECT_EQ(hex(blake3(input)), v.hash.substr(0, 64)) << "len " << v.len;
    std::vector<uint8_t> xof(64);
    blake3_xof(input, xof);
    EXPECT_EQ(hex(xof), v.hash) << "len " << v.len;
    // A shorter extended output is a prefix of the longer one.
    std::vector<uint8_t> short_xof(7);
    blake3_xof(input, short_xof);
    EXPECT_EQ(hex(short_xof), v.hash.substr(0, 14)) << "len " << v.len;
  }
}

TEST_P(Blake3Backends, PiecewiseUpdatesGiveTheSameDigest) {
  auto input = pattern(1048577);
  const std::string whole = hex(blake3(input));
  for (size_t piece : {1u, 63u, 64u, 65u, 1000u, 1024u, 1025u, 4096u, 8193u, 65536u, 300000u}) {
    Blake3Hasher h;
    for (size_t pos = 0; pos < input.size(); pos += piece)
      h.update(std::span<const uint8_t>(input).subspan(pos, std::min(piece, input.size() - pos)));
    EXPECT_EQ(hex(h.finalize()), whole) << "piece " << piece;
  }
  // Finalising does not end the hasher.
  Blake3Hasher h;
  h.update(std::span<const uint8_t>(input).first(5000));
  (void)h.finalize();
  h.update(std::span<const uint8_t>(input).subspan(5000));
  EXPECT_EQ(hex(h.finalize()), whole);
}

std::string backend_label(const ::testing::TestParamInfo<Blake3Backend>& p) {
  switch (p.param) {
    case Blake3Backend::kPortable:
      return "portable";
    case Blake3Backend::kSse41:
      return "sse41";
    case Blake3Backend::kAvx2:
      return "avx2";
    case Blake3Backend::kAvx512:
      return "avx512";
  }
  return "unknown";
}

INSTANTIATE_TEST_SUITE_P(All, Blake3Backends,
                         ::testing::Values(Blake3Backend::kPortable, Blake3Backend::kSse41, Blake3Backend::kAvx2,
                                           Blake3Backend::kAvx512),
                         backend_label);

TEST(Blake3, LongExtendedOutputMatchesAcrossBlocks) {
  // 200 bytes span four output blocks; each block must continue the stream.
  std::vector<uint8_t> a(200), b(131);
  blake3_xof(pattern(1025), a);
  blake3_xof(pattern(1025), b);
  EXPECT_TRUE(std::equal(b.begin(), b.end(), a.begin()));
}

// Runs `b3sum` with an argument vector (no shell) and returns its standard output.
std::optional<std::string> run_b3sum(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<char*> argv;
  std::vector<std::string> all = {"/usr/bin/b3sum"};
  all.insert(all.end(), args.begin(), args.end());
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

TEST(Blake3, AgreesWithB3sumOnRandomInputs) {
  if (::access("/usr/bin/b3sum", X_OK) != 0) GTEST_SKIP() << "b3sum is not installed";
  testing::TempDir dir;
  std::mt19937_64 rng(20261215);
  std::vector<size_t> lengths = {0, 1, 1023, 1024, 1025, 9000, 65537, 1 << 20, 3 * (1 << 20) + 17};
  for (int i = 0; i < 12; ++i) lengths.push_back(rng() % 300000);
  for (size_t len : lengths) {
    std::vector<uint8_t> data(len);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    auto path = dir / "input.bin";
    {
      std::ofstream f(path, std::ios::binary | std::ios::trunc);
      f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    auto out = run_b3sum({"--no-names", "--length", "100", path.string()});
    ASSERT_TRUE(out.has_value());
    std::vector<uint8_t> ours(100);
    for (auto backend : blake3_supported_backends()) {
      auto prev = blake3_active_backend();
      blake3_select_backend(backend);
      blake3_xof(data, ours);
      blake3_select_backend(prev);
      EXPECT_EQ(hex(ours), out->substr(0, 200)) << "len " << len << " backend " << blake3_backend_name(backend);
    }
  }
}

}  // namespace
}  // namespace danvelo::crypto
