// The watcher on the X11 clipboard of a private Xvfb, xclip as the other program: an owner change
// wakes it at once (there is no tick within the test), and images pass as the owner's PNG file
// byte for byte, out and in, less what is no part of the picture (here a comment).
#include <signal.h>

#include <array>
#include <atomic>
#include <thread>
#include <cstring>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "clipboard/apply.h"
#include "clipboard/clipboard_hooks.h"
#include "clipboard/clipboard_sync.h"
#include "clipboard/watch_harness.h"
#include "base/async_timer.h"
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

// The runtime waits for nothing from an X client: with the clipboard's owner stopped, a peer's text
// (handed over as the control dispatcher does, on the runtime) is looked at and written on the
// clipboard's own threads, while a timer on the runtime keeps its ticks.
TEST(X11ClipboardWatch, AStoppedOwnerHoldsUpNothingOnTheRuntime) {
  auto server = danvelo::testing::XvfbServer::start(660, 679);
  ASSERT_TRUE(server) << "Xvfb did not start";
  auto board = platform::x11::X11Clipboard::open(server->name());
  ASSERT_TRUE(board) << board.error();
  danvelo::testing::TempDir dir;
  reset_clipboard_state_for_test();
  set_clipboard_sync_body(true);
  platform::install_clipboard(*board);

  // The owner: an xclip in the foreground, stopped once it holds the clipboard.
  const auto pid_file = dir / "xclip.pid";
  ASSERT_TRUE(server->run({"sh", "-c", "printf owner | xclip -selection clipboard -i -quiet >/dev/null 2>&1 & echo $! > " + pid_file.string()}));
  const pid_t owner = std::stoi(slurp(pid_file));
  for (int i = 0; i < 100 && !server->run({"sh", "-c", "xclip -selection clipboard -o | grep -q owner"}); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(::kill(owner, SIGSTOP), 0);

  std::atomic<int> ticks{0};
  std::atomic<int> ticks_at_hand_over{-1};
  std::atomic<int> ticks_while_applying{-1};
  set_clipboard_log_observer_for_test([&](const std::string& line) {
    if (line.rfind("event=clipboard_text_applied", 0) == 0) ticks_while_applying = ticks.load() - ticks_at_hand_over.load();
  });
  control::DispatcherHooks dispatcher;
  install_dispatcher_clipboard_hooks(dispatcher, "kv-peer");
  base::Runtime rt(1);
  base::StopFlag stop;
  auto ticking = [&]() -> base::Task<void> {
    base::PeriodicTimer timer(rt.executor(), std::chrono::milliseconds(20), base::MissedTicks::Skip);
    while (!stop.load() && co_await timer.tick()) ++ticks;
  };
  asio::co_spawn(rt.executor(), ticking(), asio::detached);
  std::atomic<bool> handed_over{false};
  asio::post(rt.executor(), [&] {
    ticks_at_hand_over = ticks.load();
    dispatcher.apply_remote_text("from the peer");
    handed_over = true;
  });
  while (!handed_over.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  peer_text_queue().wait_idle();
  // The look waited about a second for the stopped owner; the runtime went on meanwhile.
  EXPECT_GE(ticks_while_applying.load(), 10);
  EXPECT_EQ(board->get()->read_text().value_or(""), "from the peer");
  stop.request();
  ::kill(owner, SIGKILL);
  ::kill(owner, SIGCONT);
  rt.stop();
  set_clipboard_log_observer_for_test(nullptr);
  platform::install_clipboard(nullptr);
  reset_clipboard_state_for_test();
}

}  // namespace
