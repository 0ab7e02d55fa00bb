// The watcher on the X11 clipboard of a private Xvfb, xclip as the other program: an owner change
// wakes it at once (there is no tick within the test), and images pass as the owner's PNG file
// byte for byte, out and in, less what is no part of the picture (here a comment).
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "clipboard/apply.h"
#include "clipboard/clipboard_sync.h"
#include "clipboard/watch_harness.h"
#include "platform/png_codec.h"
#include "platform/x11/x11_clipboard.h"
#include "platform/xvfb_server.h"
#include "support/temp_dir.h"

namespace {

using namespace danvelo;
using namespace danvelo::clipboard;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void spill(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A tEXt chunk ("Comment": "x") to put before IEND: a file that an encoding of its pixels would not
// give back.
constexpr std::array<uint8_t, 21> kComment{0, 0, 0, 9, 't', 'E', 'X', 't', 'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'x',
                                            0xd7, 0xf4, 0x74, 0x08};

// Pixels that compress poorly, so that the file goes in INCR pieces.
platform::RgbaImage noisy(uint32_t w, uint32_t h) {
  platform::RgbaImage image{w, h, std::vector<uint8_t>(size_t{w} * h * 4)};
  uint32_t x = 777;
  for (auto& b : image.rgba) {
    x = x * 1103515245 + 12345;
    b = static_cast<uint8_t>(x >> 23);
  }
  return image;
}

TEST(X11ClipboardWatch, OwnerChangeWakesTheWatcherAndPngsPassUnchanged) {
  auto server = danvelo::testing::XvfbServer::start(660, 679);
  ASSERT_TRUE(server) << "Xvfb did not start";
  auto board = platform::x11::X11Clipboard::open(server->name());
  ASSERT_TRUE(board) << board.error();
  danvelo::testing::TempDir dir;
  auto xclip = [&](const std::string& args) { return server->run({"sh", "-c", "xclip -selection clipboard " + args}); };
  reset_clipboard_state_for_test();
  set_clipboard_sync_body(true);

  watch_testing::WatchHarness harness;
  harness.start(*board, std::chrono::hours(1));
  for (auto text : {"copied by xclip", "and copied again"}) {
    spill(dir / "t.txt", std::vector<uint8_t>(text, text + strlen(text)));
    ASSERT_TRUE(xclip("-i " + (dir / "t.txt").string()));
    EXPECT_TRUE(harness.got_text(text)) << text;
  }

  // The owner's file, not an encoding of its pixels, goes to the peer; its comment stays here.
  const auto owner_picture = *platform::encode_png_rgba(noisy(700, 500));
  auto owner_png = owner_picture;
  owner_png.insert(owner_png.end() - 12, kComment.begin(), kComment.end());
  ASSERT_TRUE(platform::decode_png_rgba(owner_png));
  spill(dir / "in.png", owner_png);
  ASSERT_TRUE(xclip("-t image/png -i " + (dir / "in.png").string()));
  EXPECT_TRUE(harness.got_image(owner_picture));
  harness.stop();

  // A peer's file is what a paste here gets, byte for byte, but for its comment.
  const auto peer_picture = *platform::encode_png_rgba(noisy(640, 480));
  auto peer_png = peer_picture;
  peer_png.insert(peer_png.end() - 12, kComment.begin(), kComment.end());
  ASSERT_TRUE(apply_remote_image(**board, peer_png));
  ASSERT_TRUE(xclip("-t image/png -o > " + (dir / "out.png").string()));
  EXPECT_EQ(slurp(dir / "out.png"), std::string(peer_picture.begin(), peer_picture.end()));
  reset_clipboard_state_for_test();
}

}  // namespace
