// When the watcher looks (ticks where the clipboard reports no changes, the reports and the other
// wake-ups where it does), and images kept as PNG files passing through detection and apply
// unchanged where they carry only their picture; on the in-memory clipboard.
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <spng.h>

#include <gtest/gtest.h>

#include "clipboard/apply.h"
#include "clipboard/clipboard_pool.h"
#include "clipboard/clipboard_hooks.h"
#include "clipboard/clipboard_sync.h"
#include "clipboard/detection.h"
#include "clipboard/watch_harness.h"
#include "platform/png_codec.h"
#include "platform/sim/sim_clipboard.h"

namespace {

using namespace danvelo;
using namespace danvelo::clipboard;
using platform::RgbaImage;

std::vector<uint8_t> fixture(const std::string& name) {
  auto path = std::filesystem::path(std::getenv("DANVELO_SOURCE_DIR")) / "tests/clipboard/data" / name;
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A PNG without compression, as some programs offer them.
std::vector<uint8_t> stored_png(const RgbaImage& image) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, 0);
  spng_ihdr ihdr{};
  ihdr.width = image.width;
  ihdr.height = image.height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx, &ihdr);
  spng_encode_image(ctx, image.rgba.data(), image.rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  size_t len = 0;
  int err = 0;
  auto* buf = static_cast<uint8_t*>(spng_get_png_buffer(ctx, &len, &err));
  std::vector<uint8_t> out(buf, buf + len);
  std::free(buf);
  spng_ctx_free(ctx);
  return out;
}

class ClipboardWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_clipboard_state_for_test();
    set_clipboard_log_observer_for_test([this](const std::string& line) {
      std::lock_guard lock(log_mutex_);
      logs_.push_back(line);
    });
    set_clipboard_sync_body(true);
  }
  void TearDown() override {
    harness_.stop();
    set_clipboard_log_observer_for_test(nullptr);
    reset_clipboard_state_for_test();
  }
  bool logged(std::string_view prefix) {
    std::lock_guard lock(log_mutex_);
    for (auto& l : logs_)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }

  std::shared_ptr<platform::sim::SimClipboard> sim_ = std::make_shared<platform::sim::SimClipboard>();
  std::mutex log_mutex_;
  std::vector<std::string> logs_;
  watch_testing::WatchHarness harness_;
};

TEST_F(ClipboardWatchTest, PolledWhereNoChangesAreReported) {
  harness_.start(sim_, std::chrono::milliseconds(20));
  for (auto text : {"first by a tick", "second by a tick"}) {
    sim_->copy_text(text);
    EXPECT_TRUE(harness_.got_text(text)) << text;
  }
}

// No tick comes within the test (the period is an hour): every delivery is the work of a wake-up.
TEST_F(ClipboardWatchTest, ReportedChangesAndOtherCausesWakeItWithoutTicks) {
  sim_->set_reports_changes(true);
  harness_.start(sim_, std::chrono::hours(1));
  sim_->copy_text("reported");
  ASSERT_TRUE(harness_.got_text("reported"));

  // A change the watcher passed over (no session was live then) is looked at when a session
  // becomes live: the transport's hook wakes the watcher.
  sim_->set_reports_changes(false);
  sim_->copy_text("while alone");
  sim_->set_reports_changes(true);
  transport::TransportHooks hooks;
  install_transport_clipboard_hooks(hooks);
  hooks.reset_clipboard_echo_state("");
  EXPECT_TRUE(harness_.got_text("while alone"));

  // A local copy not yet looked at when a peer's text is written over it: kept, and offered now.
  sim_->set_reports_changes(false);
  sim_->copy_text("mine, unreported");
  sim_->set_reports_changes(true);
  ASSERT_TRUE(apply_remote_text(*sim_, "theirs"));
  EXPECT_TRUE(harness_.got_text("mine, unreported"));

  // Held by the test host: nothing is looked at until it lets go.
  set_clipboard_watcher_held_for_test(true);
  sim_->copy_text("after the hold");
  set_clipboard_watcher_held_for_test(false);
  EXPECT_TRUE(harness_.got_text("after the hold"));
  EXPECT_EQ(harness_.texts(), (std::vector<std::string>{"reported", "while alone", "mine, unreported", "after the hold"}));
}

// A program that flips the clipboard's owner as fast as it can: the looks are spaced, so the peer
// gets about ten offers a second however long the flood lasts, and the last copy arrives.
TEST_F(ClipboardWatchTest, AFloodOfChangesIsCoalesced) {
  sim_->set_reports_changes(true);
  harness_.start(sim_, std::chrono::hours(1));
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; harness_.texts().size() < 10; ++i) sim_->copy_text("flip " + std::to_string(i));
  sim_->copy_text("the last copy");
  ASSERT_TRUE(harness_.got_text("the last copy"));
  const auto looks_allowed = (std::chrono::steady_clock::now() - started) / kLookSpacing + 2;
  EXPECT_LE(harness_.texts().size(), static_cast<size_t>(looks_allowed));
  EXPECT_EQ(harness_.texts().back(), "the last copy");
}

// Peers' texts wait for the one being written; of a sender's only the newest is written then,
// twice when it came twice in a row (insisted on).
TEST(LatestTextQueue, WritesTheNewestOfEachSenderInTurn) {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, released = false;
  std::vector<std::string> applied;
  LatestTextQueue queue([&](const std::string& sender, const std::string& text) {
    std::unique_lock lock(mutex);
    applied.push_back(sender + ":" + text);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  });
  queue.post("kv-b", "t0");
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered; });
  }
  for (int i = 1; i < 1000; ++i) queue.post("kv-b", "t" + std::to_string(i));
  queue.post("kv-c", "c");
  queue.post("kv-b", "newest");
  queue.post("kv-c", "again");
  queue.post("kv-c", "again");
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  queue.wait_idle();
  EXPECT_EQ(applied, (std::vector<std::string>{"kv-b:t0", "kv-b:newest", "kv-c:again", "kv-c:again"}));
}

// The owner's PNG goes out byte for byte; only a file too large for a peer is encoded anew.
TEST_F(ClipboardWatchTest, OwnersPngIsPassedOnUnlessTooLarge) {
  sim_->set_keeps_png(true);
  auto grey = fixture("grey_2x2.png");
  auto grey_pixels = *platform::decode_png_rgba(grey);
  RgbaImage flat{2400, 2400, std::vector<uint8_t>(size_t{2400} * 2400 * 4, 0x33)};
  auto stored = stored_png(flat);
  ASSERT_GT(stored.size(), kMaxClipboardPng);
  struct Row {
    std::vector<uint8_t> png;
    RgbaImage pixels;
    bool encoded;
  };
  for (auto& [png, pixels, encoded] : {Row{grey, grey_pixels, false}, Row{stored, flat, true}}) {
    sim_->copy_png(png, pixels);
    auto got = poll_local_clipboard(*sim_);
    ASSERT_TRUE(std::holds_alternative<ImageChange>(got));
    auto& image = std::get<ImageChange>(got);
    EXPECT_EQ(image.width, pixels.width);
    EXPECT_EQ(image.fingerprint, image_fingerprint(pixels.width, pixels.height, pixels.rgba));
    EXPECT_EQ(logged("event=clipboard_image_encoded"), encoded);
    if (encoded) {
      EXPECT_LE(image.png.size(), kMaxClipboardPng);
      EXPECT_EQ(*platform::decode_png_rgba(image.png), pixels);
    } else {
      EXPECT_EQ(image.png, png);
    }
  }
  // A file whose header is past the limits is not decoded.
  sim_->copy_png(fixture("rgba_8193x1.png"), RgbaImage{});
  EXPECT_TRUE(std::holds_alternative<NoChange>(poll_local_clipboard(*sim_)));
  EXPECT_TRUE(logged("event=clipboard_image_dropped reason=dimension_exceeds_limit width=8193 height=1"));
}

// A peer's PNG that passes the checks is written as it is; the pixels are what it decodes to.
TEST_F(ClipboardWatchTest, PeersPngIsWrittenUnchanged) {
  for (bool keeps : {true, false}) {
    platform::sim::SimClipboard sim;
    sim.set_keeps_png(keeps);
    auto png = fixture(keeps ? "palette_3x1.png" : "rgb16_2x1.png");
    ASSERT_TRUE(apply_remote_image(sim, png));
    EXPECT_EQ(sim.image(), platform::decode_png_rgba(png).value());
    EXPECT_EQ(sim.png(), keeps ? std::optional(png) : std::nullopt);
  }
}

}  // namespace
