#include "transfer/file_hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "crypto/blake3.h"
#include "support/temp_dir.h"

namespace danvelo::transfer {
namespace {

std::string pattern(size_t n, uint8_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) & 0xff);
  return s;
}

void write(const std::filesystem::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::string le64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

std::string digest_of(const std::string& bytes) {
  auto d = crypto::blake3(bytes);
  return hex_digest(d.data(), d.size());
}

TEST(FastHash, EmptyFileIsTheDigestOfEightZeroBytes) {
  testing::TempDir dir;
  write(dir / "empty", "");
  auto h = hash_file(dir / "empty");
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(*h, "71e0a99173564931c0b8acc52d2685a8e39c64dc52e3d02390fdac2a12b155cb");  // b3sum of 8 zero bytes
}

TEST(FastHash, WindowsByLength) {
  testing::TempDir dir;
  struct Case {
    size_t size;
    bool tail;
  };
  // Up to 2 MiB only the head counts; above it the last MiB too.
  for (Case c : {Case{1000, false}, Case{1'048'576, false}, Case{1'572'864, false}, Case{2'097'152, false}, Case{2'097'153, true},
                 Case{3'145'728, true}}) {
    std::string bytes = pattern(c.size, 7);
    write(dir / "f", bytes);
    std::string expected = le64(c.size) + bytes.substr(0, std::min<size_t>(c.size, 1'048'576));
    if (c.tail) expected += bytes.substr(c.size - 1'048'576);
    EXPECT_EQ(hash_file(dir / "f").value(), digest_of(expected)) << c.size;
  }
}

TEST(FastHash, BlindToBytesOutsideTheWindows) {
  testing::TempDir dir;
  // 1.5 MiB differing after the first MiB; 3 MiB differing only in the middle.
  for (auto [size, at] : {std::pair<size_t, size_t>{1'572'864, 1'100'000}, std::pair<size_t, size_t>{3'145'728, 1'572'864}}) {
    std::string a = pattern(size, 1), b = a;
    b[at] ^= 0x55;
    write(dir / "a", a);
    write(dir / "b", b);
    EXPECT_EQ(hash_file(dir / "a").value(), hash_file(dir / "b").value()) << size;
    EXPECT_NE(content_hash_file(dir / "a").value(), content_hash_file(dir / "b").value()) << size;
  }
}

TEST(FastHash, SparseHugeFileInBoundedTime) {
  testing::TempDir dir;
  const uint64_t size = 30ull << 30;
  int fd = ::open((dir / "sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    ::close(fd);
    GTEST_SKIP() << "this file system takes no 30 GiB sparse file";
  }
  ::close(fd);
  auto h = hash_file(dir / "sparse");
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(*h, digest_of(le64(size) + std::string(2u << 20, '\0'))) << "only two windows are read";
}

TEST(FastHash, ErrorsNameTheStep) {
  testing::TempDir dir;
  auto missing = hash_file(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "ERR_HASH_OPEN: No such file or directory (os error 2)");
  // A folder opens but cannot be read.
  auto folder = hash_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().starts_with("ERR_HASH_READ_HEAD: ")) << folder.error();
}

TEST(ContentHash, WholeFileMatchesOneShotDigest) {
  testing::TempDir dir;
  std::string bytes = pattern(9'000'001, 3);  // more than two read buffers, not a multiple
  write(dir / "f", bytes);
  EXPECT_EQ(content_hash_file(dir / "f").value(), digest_of(bytes));
  write(dir / "e", "");
  EXPECT_EQ(content_hash_file(dir / "e").value(), digest_of(""));
}

}  // namespace
}  // namespace danvelo::transfer
