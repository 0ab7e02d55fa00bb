// The X11 clipboard against a private Xvfb with xclip as the other client: what xclip copies is
// seen (text and a 5 MB PNG, through INCR), and what we write is pasted by xclip.
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "platform/png_codec.h"
#include "platform/x11/x11_clipboard.h"
#include "support/temp_dir.h"
#include "platform/xvfb_server.h"

namespace danvelo::platform::x11 {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void spill(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Pixels that compress poorly, so the PNG stays large.
RgbaImage noisy(uint32_t w, uint32_t h) {
  RgbaImage image{w, h, std::vector<uint8_t>(size_t{w} * h * 4)};
  uint32_t x = 12345;
  for (auto& b : image.rgba) {
    x = x * 1103515245 + 12345;
    b = static_cast<uint8_t>(x >> 23);
  }
  return image;
}

class X11ClipboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new std::optional<testing::XvfbServer>(testing::XvfbServer::start(420, 439)); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->has_value()) << "Xvfb did not start";
    auto opened = X11Clipboard::open((*server_)->name());
    ASSERT_TRUE(opened) << opened.error();
    clip_ = *opened;
  }
  bool xclip(const std::string& args) { return (*server_)->run({"sh", "-c", "xclip -selection clipboard " + args}); }
  // Waits up to 10 s for the sequence number to move past `seq`.
  bool wait_change(uint64_t seq) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (clip_->sequence_number() == seq) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // A read again while xclip, slowed by a busy machine, let one of the reader's per-answer limits
  // pass; any other outcome is returned at once. Up to 30 s in all.
  template <class Read>
  auto read_patiently(Read read) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto got = read();
      const bool slow = !got && (got.error() == "the clipboard owner did not answer" || got.error() == "the clipboard owner stopped sending");
      if (!slow || std::chrono::steady_clock::now() > deadline) return got;
    }
  }

  static std::optional<testing::XvfbServer>* server_;
  danvelo::testing::TempDir dir_;
  std::shared_ptr<X11Clipboard> clip_;
};
std::optional<testing::XvfbServer>* X11ClipboardTest::server_ = nullptr;

TEST_F(X11ClipboardTest, SeesWhatXclipCopies) {
  uint64_t seq = clip_->sequence_number();
  spill(dir_ / "small.txt", "héllo from xclip");
  ASSERT_TRUE(xclip("-i " + (dir_ / "small.txt").string()));
  ASSERT_TRUE(wait_change(seq));
  EXPECT_EQ(read_patiently([&] { return clip_->read_text(); }).value_or("?"), "héllo from xclip");
  EXPECT_FALSE(read_patiently([&] { return clip_->read_image(); }));

  // Large text arrives in INCR pieces.
  std::string big(3'000'000, 'x');
  for (size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  spill(dir_ / "big.txt", big);
  seq = clip_->sequence_number();
  ASSERT_TRUE(xclip("-i " + (dir_ / "big.txt").string()));
  ASSERT_TRUE(wait_change(seq));
  auto text = read_patiently([&] { return clip_->read_text(); });
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, big);

  // A 5 MB PNG.
  auto image = noisy(1200, 1100);
  auto png = encode_png_rgba(image);
  ASSERT_TRUE(png);
  ASSERT_GT(png->size(), 5'000'000u);
  spill(dir_ / "big.png", std::string(png->begin(), png->end()));
  seq = clip_->sequence_number();
  ASSERT_TRUE(xclip("-t image/png -i " + (dir_ / "big.png").string()));
  ASSERT_TRUE(wait_change(seq));
  auto got = read_patiently([&] { return clip_->read_image(); });
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, image);
  EXPECT_FALSE(read_patiently([&] { return clip_->read_text(); }));
}

TEST_F(X11ClipboardTest, XclipPastesWhatWeWrite) {
  uint64_t seq = clip_->sequence_number();
  ASSERT_TRUE(clip_->write_text("ours"));
  EXPECT_EQ(clip_->sequence_number(), seq + 1) << "raised before the write returns";
  ASSERT_TRUE(xclip("-o > " + (dir_ / "out.txt").string()));
  EXPECT_EQ(slurp(dir_ / "out.txt"), "ours");
  EXPECT_EQ(clip_->read_text().value_or("?"), "ours");

  std::string big(2'000'000, 'y');
  for (size_t i = 0; i < big.size(); i += 89) big[i] = static_cast<char>('A' + i % 26);
  ASSERT_TRUE(clip_->write_text(big));
  ASSERT_TRUE(xclip("-o > " + (dir_ / "big.txt").string()));
  EXPECT_EQ(slurp(dir_ / "big.txt"), big);

  auto image = noisy(800, 600);
  ASSERT_TRUE(clip_->write_image(image));
  ASSERT_TRUE(xclip("-t TARGETS -o > " + (dir_ / "targets.txt").string()));
  EXPECT_NE(slurp(dir_ / "targets.txt").find("image/png"), std::string::npos);
  ASSERT_TRUE(xclip("-t image/png -o > " + (dir_ / "out.png").string()));
  auto pasted = slurp(dir_ / "out.png");
  auto decoded = decode_png_rgba(std::vector<uint8_t>(pasted.begin(), pasted.end()));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, image);

  // Another client taking over counts once, and our content is gone.
  seq = clip_->sequence_number();
  spill(dir_ / "theirs.txt", "theirs");
  ASSERT_TRUE(xclip("-i " + (dir_ / "theirs.txt").string()));
  ASSERT_TRUE(wait_change(seq));
  EXPECT_EQ(clip_->read_text().value_or("?"), "theirs");
  EXPECT_FALSE(clip_->read_image());
}

}  // namespace
}  // namespace danvelo::platform::x11
