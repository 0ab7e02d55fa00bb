// The X11 backends when their server ends under them: every connection is marked lost and
// reported once, calls fail with errors instead of Xlib ending the process from whatever thread
// noticed, and the backends can still be stopped and destroyed.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/input_injection.h"
#include "platform/x11/x11_capture.h"
#include "platform/x11/x11_clipboard.h"
#include "platform/x11/x11_connection.h"
#include "platform/x11/x11_desktop.h"
#include "platform/xvfb_server.h"

namespace danvelo::platform::x11 {
namespace {

using namespace std::chrono_literals;

template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!p()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(X11DisplayLoss, BackendsFailAndReportOnceWhenTheServerEnds) {
  auto server = testing::XvfbServer::start(440, 449);
  ASSERT_TRUE(server) << "Xvfb did not start";
  const std::string name = server->name();
  reset_connections_for_test();
  std::atomic<int> reported{0};
  set_display_lost_handler([&] { reported.fetch_add(1); });

  OwnEventQueue echoes;
  auto desktop = X11Desktop::open(name, echoes);
  ASSERT_TRUE(desktop) << desktop.error();
  auto board = X11Clipboard::open(name);
  ASSERT_TRUE(board) << board.error();
  auto capture = X11Capture::create(name, echoes);
  auto loop = capture->create_loop();
  ASSERT_TRUE(loop->create_raw_input_window());
  ASSERT_TRUE(loop->register_raw_input_devices());
  ASSERT_TRUE((*desktop)->cursor_pos().has_value());
  ASSERT_TRUE((*board)->write_text("before"));
  EXPECT_FALSE(display_lost());

  server.reset();

  // The capture loop and the clipboard thread see their connections hang up on their own.
  LoopMessage message = loop->get_message();
  EXPECT_EQ(message.kind, LoopMessage::Kind::Failed);
  EXPECT_NE(message.error.find("X connection lost"), std::string::npos) << message.error;
  EXPECT_TRUE(eventually([&] { return reported.load() > 0; }));
  EXPECT_TRUE(display_lost());

  // Injection, cursor and monitors fail; so do clipboard reads and writes.
  EXPECT_FALSE((*desktop)->cursor_pos().has_value());
  EXPECT_FALSE((*desktop)->set_cursor_pos(10, 10));
  EXPECT_FALSE((*desktop)->enumerate_monitors().has_value());
  InputRecord move = MouseInput{5, 5, 0, kMouseMove, 0, 0};
  EXPECT_EQ((*desktop)->send_input(std::span(&move, 1)), 0u);
  EXPECT_EQ((*desktop)->last_error(), kErrorRequestFailed);
  auto text = (*board)->read_text();
  auto written = (*board)->write_text("after");
  ASSERT_FALSE(text.has_value());
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(text.error(), "the connection to the X display was lost");
  EXPECT_EQ(written.error(), "the connection to the X display was lost");
  EXPECT_EQ(reported.load(), 1);

  // They stop and go without touching the dead connections.
  loop->destroy_raw_input_window();
  loop.reset();
  board->reset();
  desktop->reset();
  EXPECT_EQ(reported.load(), 1);
  set_display_lost_handler(nullptr);
  reset_connections_for_test();
}

}  // namespace
}  // namespace danvelo::platform::x11
