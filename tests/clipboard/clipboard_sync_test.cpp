// The sync switch, change detection, applying peer content and the watcher, on the sim clipboard
// with a manual clock.
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/async_pool.h"
#include "clipboard/apply.h"
#include "clipboard/clipboard_sync.h"
#include "clipboard/detection.h"
#include "platform/png_chunks.h"
#include "platform/png_codec.h"
#include "clipboard/watcher.h"
#include "platform/files.h"
#include "platform/sim/sim_clipboard.h"
#include "support/own_mounts.h"
#include "support/temp_dir.h"

// GCC 12 misreads the coroutine frame's own allocator as a mismatch once a coroutine is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace danvelo;
using namespace danvelo::clipboard;
using platform::decode_png_rgba;
using platform::encode_png_rgba;
using platform::kPngDecodeLimit;
using platform::read_png_size;
using platform::RgbaImage;

std::vector<uint8_t> fixture(const std::string& name) {
  auto path = std::filesystem::path(std::getenv("DANVELO_SOURCE_DIR")) / "tests/clipboard/data" / name;
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

RgbaImage solid(uint32_t w, uint32_t h, uint8_t fill) { return RgbaImage{w, h, std::vector<uint8_t>(size_t{w} * h * 4, fill)}; }

class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_clipboard_state_for_test();
    set_clipboard_clock_for_test(&clock_);
    set_clipboard_log_observer_for_test([this](const std::string& line) {
      std::lock_guard lock(log_mutex_);
      logs_.push_back(line);
    });
  }
  void TearDown() override {
    set_clipboard_log_observer_for_test(nullptr);
    reset_clipboard_state_for_test();
  }
  std::vector<std::string> take_logs() {
    std::lock_guard lock(log_mutex_);
    return std::exchange(logs_, {});
  }
  bool logged(std::string_view prefix) {
    std::lock_guard lock(log_mutex_);
    for (auto& l : logs_)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  void enable() {
    set_clipboard_sync_body(true);
    take_logs();
  }
  LocalClipboardChange poll() { return poll_local_clipboard(sim_); }

  base::ManualClock clock_;
  platform::sim::SimClipboard sim_;
  std::mutex log_mutex_;
  std::vector<std::string> logs_;
};

LocalClipboardChange text(std::string t) { return TextChange{std::move(t)}; }
bool is_image(const LocalClipboardChange& c) { return std::holds_alternative<ImageChange>(c); }
bool is_nothing(const LocalClipboardChange& c) { return std::holds_alternative<NoChange>(c); }

TEST_F(ClipboardTest, SwitchRestoreAcceptsOnlyABooleanFile) {
  struct Row {
    std::string content;
    bool on;
  };
  for (auto [content, on] : {Row{" \n\ttrue \r\n", true}, Row{"false", false}, Row{"1", false}, Row{"yes", false},
                             Row{"tru", false}, Row{"", false}, Row{"\"true\"", false}, Row{"\xff\xfe", false}}) {
    reset_clipboard_state_for_test();
    danvelo::testing::TempDir dir;
    ASSERT_TRUE(platform::write_file_atomic(dir / kClipboardSyncFile, content));
    take_logs();
    restore_clipboard_sync(dir.path());
    EXPECT_EQ(clipboard_sync_enabled(), on) << content;
    auto logs = take_logs();
    if (on) {
      EXPECT_EQ(logs, std::vector<std::string>{"restored clipboard sync state from disk: true"});
    } else if (content != "false") {
      EXPECT_TRUE(logs.empty()) << content;
    }
  }
  reset_clipboard_state_for_test();
  danvelo::testing::TempDir missing;
  restore_clipboard_sync(missing.path());
  EXPECT_FALSE(clipboard_sync_enabled());
}

TEST_F(ClipboardTest, SwitchPersistsAndFirstRestoreWins) {
  danvelo::testing::TempDir first, second;
  restore_clipboard_sync(first.path());
  restore_clipboard_sync(second.path());
  set_clipboard_sync_body(true);
  EXPECT_EQ(*platform::read_file(first / kClipboardSyncFile), "true");
  set_clipboard_sync_body(false);
  EXPECT_EQ(*platform::read_file(first / kClipboardSyncFile), "false");
  EXPECT_FALSE(std::filesystem::exists(second / kClipboardSyncFile));
  EXPECT_EQ(take_logs(), (std::vector<std::string>{"clipboard sync set to: true", "clipboard sync set to: false"}));
  // Without a restored path the switch still changes.
  reset_clipboard_state_for_test();
  set_clipboard_sync_body(true);
  EXPECT_TRUE(clipboard_sync_enabled());
}

TEST_F(ClipboardTest, SwitchOffPollsNothing) {
  sim_.copy_text("hello");
  EXPECT_TRUE(is_nothing(poll()));
  EXPECT_EQ(sim_.reads(), 0u);
  EXPECT_EQ(echo_state().last_seen_sequence.load(), 0u);
}

TEST_F(ClipboardTest, TextLimitsWhiteSpaceAndRepeats) {
  enable();
  sim_.copy_text(std::string(kMaxClipboardText, 'a'));
  EXPECT_EQ(poll(), text(std::string(kMaxClipboardText, 'a')));
  sim_.copy_text(std::string(kMaxClipboardText + 1, 'b'));
  EXPECT_TRUE(is_nothing(poll()));
  EXPECT_TRUE(logged("event=clipboard_text_dropped reason=size_exceeded len=1048577 limit=1048576"));
  sim_.copy_text(" \t\r\n \u3000");
  EXPECT_TRUE(is_nothing(poll()));
  sim_.copy_text("  padded\n");
  EXPECT_EQ(poll(), text("  padded\n"));
  // Same text again under a new sequence number: known.
  sim_.copy_text("  padded\n");
  EXPECT_TRUE(is_nothing(poll()));
  // An unchanged sequence number is not even read.
  size_t reads = sim_.reads();
  EXPECT_TRUE(is_nothing(poll()));
  EXPECT_EQ(sim_.reads(), reads);
}

TEST_F(ClipboardTest, SequenceAlwaysZeroLetsFingerprintsDecide) {
  enable();
  sim_.set_sequence_always_zero(true);
  sim_.copy_text("one");
  EXPECT_EQ(poll(), text("one"));
  EXPECT_TRUE(is_nothing(poll()));
  EXPECT_TRUE(is_nothing(poll()));
  sim_.copy_text("two");
  EXPECT_EQ(poll(), text("two"));
}

TEST_F(ClipboardTest, QuickLookIsFalseOnlyWhenAPollWouldFindNothing) {
  EXPECT_FALSE(local_offer_possible(sim_));  // sync off
  enable();
  sim_.copy_text("one");
  EXPECT_TRUE(local_offer_possible(sim_));
  EXPECT_EQ(poll(), text("one"));
  EXPECT_FALSE(local_offer_possible(sim_));  // the number is the one last looked at
  sim_.copy_text("two");
  EXPECT_TRUE(local_offer_possible(sim_));
  EXPECT_EQ(poll(), text("two"));
  // Without sequence numbers only a look can tell.
  sim_.set_sequence_always_zero(true);
  EXPECT_TRUE(local_offer_possible(sim_));
}

TEST_F(ClipboardTest, ScriptedSequenceRepeatingANumberIsSkipped) {
  enable();
  sim_.script_sequence({7, 7, 9});
  sim_.copy_text("a");
  EXPECT_EQ(poll(), text("a"));
  sim_.copy_text("b");  // the system reports 7 again: taken as no change
  EXPECT_TRUE(is_nothing(poll()));
  sim_.copy_text("c");
  EXPECT_EQ(poll(), text("c"));
}

TEST_F(ClipboardTest, ImageSizesAndFingerprints) {
  enable();
  sim_.copy_image(solid(8193, 1, 1));
  EXPECT_TRUE(is_nothing(poll()));
  EXPECT_TRUE(logged("event=clipboard_image_dropped reason=dimension_exceeds_limit width=8193 height=1"));
  sim_.copy_image(RgbaImage{2, 2, std::vector<uint8_t>(15)});
  EXPECT_TRUE(is_nothing(poll()));
  EXPECT_TRUE(logged("event=clipboard_image_dropped reason=invalid_raw_byte_length expected=16 actual=15"));

  auto image = solid(64, 48, 9);
  sim_.copy_image(image);
  auto got = poll();
  ASSERT_TRUE(is_image(got));
  auto& change = std::get<ImageChange>(got);
  EXPECT_EQ(change.width, 64u);
  EXPECT_EQ(change.height, 48u);
  EXPECT_EQ(*decode_png_rgba(change.png), image);
  EXPECT_TRUE(logged("event=clipboard_image_encoded width=64 height=48 raw_len=12288 png_len="));
  EXPECT_TRUE(logged("event=clipboard_local_image_detected width=64 height=48"));
  // The same pixels again: known. One changed pixel far from any sample point: new.
  sim_.copy_image(image);
  EXPECT_TRUE(is_nothing(poll()));
  image.rgba[4 * 1000 + 1] = 10;
  sim_.copy_image(image);
  EXPECT_TRUE(is_image(poll()));
}

TEST_F(ClipboardTest, LargestImageIsSent) {
  enable();
  sim_.copy_image(solid(8192, 8192, 0x40));
  auto got = poll();
  ASSERT_TRUE(is_image(got));
  EXPECT_EQ(std::get<ImageChange>(got).width, 8192u);
}

TEST_F(ClipboardTest, ImageWinsOverTextAndConsumesTheChange) {
  enable();
  sim_.copy_both("caption", solid(4, 4, 1));
  EXPECT_TRUE(is_image(poll()));
  EXPECT_TRUE(is_nothing(poll()));
  // Turning the switch on again offers both anew; the image comes first.
  enable();
  EXPECT_TRUE(is_image(poll()));
}

TEST_F(ClipboardTest, KnownImageStillLetsNewTextThrough) {
  enable();
  sim_.copy_image(solid(4, 4, 1));
  EXPECT_TRUE(is_image(poll()));
  sim_.copy_both("now with text", solid(4, 4, 1));
  EXPECT_EQ(poll(), text("now with text"));
}

TEST_F(ClipboardTest, RemoteTextIsNotEchoed) {
  enable();
  ASSERT_TRUE(apply_remote_text(sim_, "from peer"));
  EXPECT_EQ(sim_.text(), "from peer");
  auto logs = take_logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], fmt::format("event=clipboard_text_applied len=9 hash={:016x} seq=1", text_fingerprint("from peer")));
  EXPECT_EQ(echo_state().last_written_sequence.load(), 1u);
  EXPECT_TRUE(is_nothing(poll()));
  // Also with a system that gives no sequence numbers: the fingerprint holds it back.
  sim_.set_sequence_always_zero(true);
  ASSERT_TRUE(apply_remote_text(sim_, "second"));
  EXPECT_TRUE(is_nothing(poll()));
}

TEST_F(ClipboardTest, RemoteTextErrors) {
  enable();
  EXPECT_TRUE(apply_remote_text(sim_, ""));
  EXPECT_TRUE(take_logs().empty());
  auto big = apply_remote_text(sim_, std::string(kMaxClipboardText + 1, 'x'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "ERR_CLIPBOARD_TEXT_TOO_LARGE (len=1048577, limit=1048576)");
  EXPECT_FALSE(echo_state().last_text_fingerprint.lock().value()->has_value());

  sim_.set_write_error("clipboard is held open");
  auto failed = apply_remote_text(sim_, "held");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "ERR_CLIPBOARD_WRITE_TEXT: clipboard is held open");
  EXPECT_TRUE(logged("event=clipboard_text_apply_failed error=ERR_CLIPBOARD_WRITE_TEXT: clipboard is held open"));
  sim_.set_write_error(std::nullopt);
  // The text stays known after the failed write, until the switch is turned on again.
  sim_.copy_text("held");
  EXPECT_TRUE(is_nothing(poll()));
  reset_clipboard_echo_state();
  EXPECT_TRUE(is_nothing(poll()));
  (void)set_clipboard_sync_body(true);
  EXPECT_EQ(poll(), text("held"));
}

TEST_F(ClipboardTest, RemoteImageErrors) {
  enable();
  EXPECT_TRUE(apply_remote_image(sim_, {}));
  EXPECT_TRUE(take_logs().empty());
  std::vector<uint8_t> oversize(kMaxClipboardPng + 1);
  auto big = apply_remote_image(sim_, oversize);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "ERR_CLIPBOARD_IMAGE_TOO_LARGE (20MB)");
  EXPECT_TRUE(logged("event=clipboard_image_write_rejected reason=size_exceeded png_len=20971521"));

  for (auto name : {"rgba_8193x1.png", "huge_header.png"}) {
    auto wide = apply_remote_image(sim_, fixture(name));
    ASSERT_FALSE(wide);
    EXPECT_EQ(wide.error(), "ERR_CLIPBOARD_IMAGE_DIMENSION_EXCEEDED");
  }
  EXPECT_TRUE(logged("event=clipboard_image_write_rejected reason=dimension_exceeded width=8193 height=1"));

  // 64 KiB that would decode to 256 MiB: refused by its header's pixel count, before decoding;
  // the largest screen's size still reaches the decoder (this one's pixel data is cut short).
  auto bomb = apply_remote_image(sim_, fixture("bomb_8192x8192.png"));
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error(), "ERR_CLIPBOARD_IMAGE_DIMENSION_EXCEEDED");
  EXPECT_TRUE(logged("event=clipboard_image_write_rejected reason=pixel_count_exceeded width=8192 height=8192"));
  auto screen = apply_remote_image(sim_, fixture("header_7680x4320.png"));
  ASSERT_FALSE(screen);
  EXPECT_EQ(screen.error().rfind("ERR_CLIPBOARD_PARSE_PNG: ", 0), 0u) << screen.error();
  EXPECT_EQ(sim_.writes(), 0u);

  std::vector<uint8_t> junk{1, 2, 3, 4};
  auto bad = apply_remote_image(sim_, junk);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("ERR_CLIPBOARD_PARSE_PNG: ", 0), 0u);
  EXPECT_FALSE(echo_state().last_image_fingerprint.lock().value()->has_value());

  sim_.set_write_error("no owner");
  auto failed = apply_remote_image(sim_, fixture("grey_2x2.png"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "ERR_CLIPBOARD_WRITE_IMAGE: no owner");
  EXPECT_TRUE(echo_state().last_image_fingerprint.lock().value()->has_value());
  EXPECT_EQ(sim_.writes(), 0u);
}

TEST_F(ClipboardTest, RemoteImageStartsTheQuietPeriod) {
  enable();
  ASSERT_TRUE(apply_remote_image(sim_, fixture("grey_2x2.png")));
  auto written = sim_.image();
  ASSERT_TRUE(written);
  EXPECT_EQ(written->rgba.size(), 16u);
  EXPECT_EQ(written->rgba[4], 85);
  EXPECT_EQ(written->rgba[7], 255);
  EXPECT_TRUE(logged("event=clipboard_image_applied width=2 height=2 raw_len=16 png_len=71 cost_ms="));
  EXPECT_TRUE(is_nothing(poll()));  // our own write

  // Within 2 s only text is looked at; an image copied then is read once they have passed.
  clock_.advance(std::chrono::milliseconds(1998));
  sim_.copy_both("words", solid(3, 3, 5));
  EXPECT_EQ(poll(), text("words"));
  EXPECT_EQ(take_deferred_image_look(), clock_.now() + std::chrono::milliseconds(2));
  EXPECT_EQ(take_deferred_image_look(), std::nullopt);
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(is_nothing(poll()));
  EXPECT_EQ(take_deferred_image_look(), clock_.now() + std::chrono::milliseconds(1));
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(is_image(poll()));
  EXPECT_EQ(take_deferred_image_look(), std::nullopt);
  EXPECT_TRUE(is_nothing(poll()));
}

// A PNG file chunk by chunk; `intact` false gives it a wrong checksum.
struct Chunk {
  std::string type;
  std::vector<uint8_t> data;
  bool intact = true;
  bool kept = true;  // part of the picture
};
void put_be32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
std::vector<uint8_t> chunk_bytes(const Chunk& c) {
  std::vector<uint8_t> out;
  put_be32(out, static_cast<uint32_t>(c.data.size()));
  out.insert(out.end(), c.type.begin(), c.type.end());
  out.insert(out.end(), c.data.begin(), c.data.end());
  put_be32(out, platform::png_crc32(std::span(out).subspan(4)) ^ (c.intact ? 0u : 1u));
  return out;
}
std::vector<uint8_t> png_file(const std::vector<Chunk>& chunks, bool only_kept, std::string_view trailer = {}) {
  std::vector<uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  for (const auto& c : chunks) {
    if (only_kept && !c.kept) continue;
    auto bytes = chunk_bytes(c);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}
std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// A 2 x 1 palette image (index 0 half transparent) carrying each kind of chunk, in an order a
// decoder accepts; `kept` marks the picture.
std::vector<Chunk> chunk_zoo() {
  // The scanline (filter 0, indices 0 and 1) as a zlib stream of one stored block.
  const std::vector<uint8_t> raw{0, 0, 1};
  std::vector<uint8_t> idat{0x78, 0x01, 0x01, 3, 0, 0xFC, 0xFF};
  idat.insert(idat.end(), raw.begin(), raw.end());
  uint32_t a = 1, b = 0;
  for (uint8_t byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  put_be32(idat, b << 16 | a);
  std::vector<uint8_t> iccp = bytes_of(std::string("icc") + '\0' + '\0');
  iccp.insert(iccp.end(), {0x78, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
  std::vector<uint8_t> huge_iccp = iccp;
  huge_iccp.resize(platform::kMaxKeptIccProfile + 1);
  return {
      {"IHDR", {0, 0, 0, 2, 0, 0, 0, 1, 8, 3, 0, 0, 0}},
      {"gAMA", {0, 0, 0xB1, 0x8F}},
      {"cHRM", std::vector<uint8_t>(32, 1)},
      {"sRGB", {0}},
      {"sRGB", {1}, false, false},  // a bad checksum
      {"iCCP", iccp},
      {"iCCP", huge_iccp, true, false},  // above the limit
      {"tEXt", bytes_of(std::string("Software") + '\0' + "Screenshot tool"), true, false},
      {"zTXt", bytes_of(std::string("Comment") + '\0' + '\0' + "x"), true, false},
      {"iTXt", bytes_of(std::string("Location") + '\0' + '\0' + '\0' + '\0' + '\0' + "52.5,13.4"), true, false},
      {"eXIf", bytes_of("MM\0*"), true, false},
      {"tIME", {0x07, 0xEA, 12, 17, 23, 59, 0}, false, false},
      {"prVt", std::vector<uint8_t>(5 << 20, 0xAB), true, false},  // 5 MiB of a private chunk
      {"pHYs", {0, 0, 0x0B, 0x13, 0, 0, 0x0B, 0x13, 1}},
      {"PLTE", {10, 20, 30, 40, 50, 60}},
      {"tRNS", {0x80}},
      {"IDAT", idat},
      {"IEND", {}},
  };
}

// What goes out and what is written carries only the picture: the critical chunks and those that
// change how it looks, each as it came; the pixels and their fingerprint are those of the file.
TEST_F(ClipboardTest, AnImageCarriesOnlyItsPicture) {
  enable();
  const auto zoo = chunk_zoo();
  const auto sent = png_file(zoo, false, "PK\x03\x04 trailing zip or <html> bytes");
  const auto picture = png_file(zoo, true);
  const RgbaImage pixels{2, 1, {10, 20, 30, 0x80, 40, 50, 60, 255}};
  const uint64_t fp = image_fingerprint(2, 1, pixels.rgba);
  EXPECT_EQ(platform::png_picture_only(sent).value_or(std::vector<uint8_t>{}), picture);
  EXPECT_EQ(decode_png_rgba(picture).value_or(RgbaImage{}), pixels);

  // Written from a peer, offered on to the others.
  sim_.set_keeps_png(true);
  ASSERT_TRUE(apply_remote_image(sim_, sent, echo_state(), "kv-b"));
  EXPECT_EQ(sim_.png(), picture);
  auto relayed = take_offers(echo_state(), "kv-c", std::make_shared<int>());
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(*relayed[0]->png, picture);
  EXPECT_EQ(relayed[0]->key, (ContentKey{true, fp}));

  // Copied here by another program.
  clock_.advance(std::chrono::seconds(3));
  enable();
  sim_.copy_png(sent, pixels);
  auto change = poll();
  ASSERT_TRUE(is_image(change));
  EXPECT_EQ(std::get<ImageChange>(change).png, picture);
  EXPECT_EQ(std::get<ImageChange>(change).fingerprint, fp);

  // What is no whole PNG is refused.
  auto with = [&](std::function<void(std::vector<Chunk>&)> edit) {
    auto chunks = zoo;
    edit(chunks);
    return png_file(chunks, false);
  };
  auto find = [](std::vector<Chunk>& chunks, std::string_view type) {
    return std::find_if(chunks.begin(), chunks.end(), [&](const Chunk& c) { return c.type == type; });
  };
  struct Refused {
    const char* what;
    std::vector<uint8_t> file;
    const char* error;
  };
  const Refused refused[] = {
      {"no signature", bytes_of("GIF89a"), "not a PNG file"},
      {"cut inside a chunk", std::vector<uint8_t>(sent.begin(), sent.begin() + 40), "the file ends inside a chunk"},
      {"no IEND", with([&](auto& c) { c.erase(find(c, "IEND")); }), "the file ends inside a chunk"},
      {"a critical chunk with a bad checksum", with([&](auto& c) { find(c, "IDAT")->intact = false; }), "bad checksum in IDAT"},
      {"an unknown critical chunk", with([&](auto& c) { find(c, "tIME")->type = "TIME"; }), "unknown critical chunk TIME"},
      {"IHDR not first", with([&](auto& c) { std::swap(c[0], c[1]); }), "IHDR is not the first chunk"},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.what);
    auto got = platform::png_picture_only(row.file);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), row.error);
    auto applied = apply_remote_image(sim_, row.file, echo_state(), "kv-b");
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), std::string("ERR_CLIPBOARD_PARSE_PNG: ") + row.error);
  }
}

// A session is offered what is held here until its device is known to hold it: once per session
// while unanswered, never back to the device it came from, on to the others.
TEST_F(ClipboardTest, ASessionIsOfferedWhatItsDeviceLacks) {
  enable();
  auto& state = echo_state();
  auto keys = [](const std::vector<std::shared_ptr<const OfferContent>>& offers) {
    std::vector<ContentKey> out;
    for (const auto& o : offers) out.push_back(o->key);
    return out;
  };
  const ContentKey shared{false, text_fingerprint("shared")};
  auto first = std::make_shared<int>(), second = std::make_shared<int>(), third = std::make_shared<int>();
  EXPECT_TRUE(take_offers(state, "kv-b", first).empty());
  sim_.copy_text("shared");
  EXPECT_EQ(poll(), text("shared"));
  EXPECT_EQ(keys(take_offers(state, "kv-b", first)), std::vector{shared});
  EXPECT_TRUE(take_offers(state, "kv-b", first).empty());
  reset_clipboard_echo_state(state, "kv-b");
  EXPECT_EQ(keys(take_offers(state, "kv-b", second)), std::vector{shared});
  offer_arrived(state, "kv-b", shared);
  reset_clipboard_echo_state(state, "kv-b");
  EXPECT_TRUE(take_offers(state, "kv-b", third).empty());

  // An answer that comes once the clipboard holds something else proves nothing.
  sim_.copy_image(solid(2, 2, 3));
  EXPECT_TRUE(is_image(poll()));
  const ContentKey image{true, image_fingerprint(2, 2, solid(2, 2, 3).rgba)};
  offer_arrived(state, "kv-c", shared);
  auto to_c = take_offers(state, "kv-c", third);
  ASSERT_EQ(keys(to_c), std::vector{image});
  EXPECT_EQ(to_c[0]->width, 2u);
  EXPECT_EQ(platform::decode_png_rgba(*to_c[0]->png, platform::kPngDecodeLimit)->rgba, solid(2, 2, 3).rgba);

  offer_arrived(state, "kv-b", image);
  ASSERT_TRUE(apply_remote_text(sim_, "theirs", state, "kv-b"));
  EXPECT_TRUE(is_nothing(poll()));
  EXPECT_TRUE(take_offers(state, "kv-b", third).empty());
  auto relayed = take_offers(state, "kv-c", third);
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0]->text, "theirs");
}

// What a peer's offer comes to: equal to what is held, nothing written; equal to what that peer
// last shared with this computer before the copy held here was made, an echo: not written (the
// held copy, offered on this session already, is judged there), unless the peer offers it again
// after it read the held copy: insisted on, it is written.
TEST_F(ClipboardTest, OffersAreJudgedAgainstWhatIsHeld) {
  enable();
  auto& state = echo_state();
  auto session = std::make_shared<int>();
  ASSERT_TRUE(apply_remote_text(sim_, "old", state, "kv-b"));
  ASSERT_EQ(sim_.writes(), 1u);
  ASSERT_TRUE(apply_remote_text(sim_, "old", state, "kv-b"));
  EXPECT_TRUE(logged("event=clipboard_text_ignored reason=already_held len=3"));
  sim_.copy_text("mine");
  EXPECT_EQ(poll(), text("mine"));
  EXPECT_EQ(take_offers(state, "kv-b", session).size(), 1u);
  ASSERT_TRUE(apply_remote_text(sim_, "old", state, "kv-b"));
  EXPECT_TRUE(logged("event=clipboard_text_ignored reason=echo_of_older len=3"));
  EXPECT_EQ(sim_.text(), "mine");
  EXPECT_TRUE(take_offers(state, "kv-b", session).empty());
  offer_arrived(state, "kv-b", ContentKey{false, text_fingerprint("mine")});
  EXPECT_EQ(sim_.writes(), 1u);
  ASSERT_TRUE(apply_remote_text(sim_, "old", state, "kv-b"));
  EXPECT_EQ(sim_.text(), "old");

  // A copy not yet detected is looked at first; when the write replaces it, it goes to that peer.
  sim_.copy_text("unseen");
  ASSERT_TRUE(apply_remote_text(sim_, "new", state, "kv-b"));
  EXPECT_EQ(sim_.text(), "new");
  auto swapped = take_offers(state, "kv-b", session);
  ASSERT_EQ(swapped.size(), 1u);
  EXPECT_EQ(swapped[0]->text, "unseen");
}

// The peers' fingerprints outlive a restart; a damaged file is moved aside, each under a name of
// its own, and nothing is lost but the memory.
TEST_F(ClipboardTest, PeerFingerprintsArePersisted) {
  danvelo::testing::TempDir dir;
  const auto path = dir / kClipboardPeersFile;
  {
    EchoState state;
    state.sync_enabled.store(true);
    restore_clipboard_peers(state, path);
    ASSERT_TRUE(apply_remote_text(sim_, "kept", state, "kv-b"));
  }
  auto stored = platform::read_file(path);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, fmt::format(R"({{"peers":{{"kv-b":{{"kind":"text","fingerprint":"{:016x}"}}}}}})", text_fingerprint("kept")));
  {
    EchoState state;
    restore_clipboard_peers(state, path);
    EXPECT_EQ(state.peers.lock().value()->at("kv-b").synced, (ContentKey{false, text_fingerprint("kept")}));
  }
  const char* damaged[] = {"", "[]", "{\"peers\":[]}", "{\"peers\":{\"kv-b\":{\"kind\":\"sound\",\"fingerprint\":\"0000000000000001\"}}}",
                           "{\"peers\":{\"kv-b\":{\"kind\":\"text\",\"fingerprint\":\"00000000000000zz\"}}}",
                           "{\"peers\":{\"kv-b\":{\"kind\":\"text\",\"fingerprint\":\"01\"}}}"};
  // Each damaged file is kept under a name of its own, also several within one millisecond.
  base::ManualClock clock;
  set_clipboard_clock_for_test(&clock);
  const auto aside = [&](const char* suffix) {
    auto p = path;
    p += fmt::format(".damaged-{}{}", clock.unix_millis(), suffix);
    return p;
  };
  const char* suffixes[] = {"", "-1", "-2", "-3", "-4", "-5"};
  for (size_t i = 0; i < std::size(damaged); ++i) {
    SCOPED_TRACE(damaged[i]);
    ASSERT_TRUE(platform::write_file_atomic(path, damaged[i]));
    EchoState state;
    restore_clipboard_peers(state, path);
    EXPECT_TRUE(state.peers.lock().value()->empty());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(platform::read_file(aside(suffixes[i])).value_or("?"), damaged[i]);
    EXPECT_TRUE(logged("event=clipboard_peers_damaged moved_to=" + aside(suffixes[i]).filename().string() + " error="));
  }
  for (size_t i = 0; i < std::size(damaged); ++i) EXPECT_EQ(platform::read_file(aside(suffixes[i])).value_or("?"), damaged[i]);

  // A folder in the way, on a read-only disk: it stays, and the log says so.
  take_logs();
  clock.advance(std::chrono::seconds(1));
  std::filesystem::create_directory(path);
  const int rc = danvelo::testing::run_with_own_mounts([&] {
    danvelo::testing::make_read_only(dir.path());
    EchoState state;
    restore_clipboard_peers(state, path);
    EXPECT_TRUE(state.peers.lock().value()->empty());
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_TRUE(logged("event=clipboard_peers_damaged moved_to=none rename_error=Read-only file system"));
  });
  EXPECT_NE(rc, 1);
  EXPECT_FALSE(std::filesystem::exists(aside("")));
  // Once the folder allows it, a folder in the way is set aside too.
  {
    EchoState state;
    restore_clipboard_peers(state, path);
  }
  EXPECT_TRUE(std::filesystem::is_directory(aside("")));
  EXPECT_FALSE(std::filesystem::exists(path));
  set_clipboard_clock_for_test(nullptr);
}

// A flood of a peer's texts: the fingerprints file is written a few times a second at most, whole,
// and ends with the newest state.
TEST_F(ClipboardTest, PeerFingerprintsAreWrittenAFewTimesASecond) {
  danvelo::testing::TempDir dir;
  const auto path = dir / kClipboardPeersFile;
  const auto started = std::chrono::steady_clock::now();
  size_t writes = 0;
  {
    EchoState state;
    state.sync_enabled.store(true);
    restore_clipboard_peers(state, path);
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(apply_remote_text(sim_, "flood " + std::to_string(i), state, "kv-b"));
    writes = state.peers_writer->writes();
  }
  const auto allowed = (std::chrono::steady_clock::now() - started) / kPeersStoreSpacing + 2;
  EXPECT_LE(writes, static_cast<size_t>(allowed));
  auto stored = parse_clipboard_peers(platform::read_file(path).value_or(""));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->at("kv-b"), (ContentKey{false, text_fingerprint("flood 1999")}));
}

TEST_F(ClipboardTest, PoisonedFingerprintLocks) {
  enable();
  echo_state().last_text_fingerprint.poison_for_test();
  sim_.copy_text("x");
  EXPECT_TRUE(is_nothing(poll()));
  EXPECT_TRUE(apply_remote_text(sim_, "y"));  // the writer passes the lock over
  echo_state().last_image_fingerprint.poison_for_test();
  sim_.copy_image(solid(2, 2, 1));
  EXPECT_TRUE(is_nothing(poll()));
  reset_clipboard_echo_state();
  set_clipboard_sync_body(true);
}

// The watcher, driven tick by tick: each tick first runs the test's step.
class WatcherTest : public ClipboardTest {
 protected:
  struct FakeSession {
    std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::string> texts;
    std::shared_ptr<net::quic::Connection> connection;
    int confirmations = 0;
    bool answers = true;  // the peer answers each heartbeat at once
  };

  void run(std::vector<std::function<void()>> steps) {
    WatcherHooks hooks;
    size_t next = 0;
    hooks.next_tick = [&]() -> base::Task<bool> {
      if (next == steps.size()) co_return false;
      steps[next++]();
      co_return true;
    };
    hooks.service_stopped = [&] { return service_stopped_; };
    hooks.snapshot = [&] {
      std::vector<ClipboardPeer> peers;
      for (auto& s : sessions_) {
        ClipboardPeer p;
        p.device_id = "kv-" + std::to_string(&s - sessions_.data());
        p.stopped = s.stopped;
        p.connection = s.connection;
        FakeSession* session = &s;
        p.send_text = [session](std::string t) -> base::Task<void> {
          session->texts.push_back(std::move(t));
          co_return;
        };
        p.confirm = [session](std::function<void()> answered) -> base::Task<void> {
          ++session->confirmations;
          if (session->answers) answered();
          co_return;
        };
        peers.push_back(std::move(p));
      }
      return peers;
    };
    hooks.poll = [&]() -> base::Task<LocalClipboardChange> {
      ++polls_;
      if (poll_throws_) throw std::runtime_error("pool gone");
      co_return co_await pool_.run([this] { return poll_local_clipboard(sim_); });
    };
    hooks.send_image = [&](std::shared_ptr<net::quic::Connection>, std::vector<uint8_t> png, uint32_t w, uint32_t h,
                           std::function<void()>) { images_.push_back({std::move(png), w, h}); };
    rt_.block_on(clipboard_watcher(std::move(hooks)));
  }

  base::Runtime rt_{1};
  // Declared after the runtime, so its thread has finished (and dropped its wake-up, whose
  // channel lives in the runtime) before the runtime goes.
  base::BlockingPool pool_{1};
  std::vector<FakeSession> sessions_{2};
  std::vector<ImageChange> images_;
  bool service_stopped_ = false;
  bool poll_throws_ = false;
  int polls_ = 0;
};

TEST_F(WatcherTest, TextToEverySessionWithoutStopFlag) {
  enable();
  sessions_[1].stopped->store(true);
  run({[&] { sim_.copy_text("hi"); }, [] {}, [&] { sim_.copy_text("again"); }});
  EXPECT_EQ(sessions_[0].texts, (std::vector<std::string>{"hi", "again"}));
  EXPECT_EQ(sessions_[0].confirmations, 2);
  EXPECT_TRUE(sessions_[1].texts.empty());
  EXPECT_EQ(polls_, 3);
}

// Known to have arrived only once answered: unanswered, the text goes to the device again on its
// next session, not before; answered, never again.
TEST_F(WatcherTest, TextIsOfferedAgainOnANewSessionUntilAnswered) {
  enable();
  sessions_.resize(1);
  sessions_[0].answers = false;
  run({[&] { sim_.copy_text("hi"); }, [] {}});
  EXPECT_EQ(sessions_[0].texts, std::vector<std::string>{"hi"});
  reset_clipboard_echo_state(echo_state(), "kv-0");
  sessions_[0].answers = true;
  run({[] {}, [] {}});
  EXPECT_EQ(sessions_[0].texts, (std::vector<std::string>{"hi", "hi"}));
  reset_clipboard_echo_state(echo_state(), "kv-0");
  run({[] {}});
  EXPECT_EQ(sessions_[0].texts, (std::vector<std::string>{"hi", "hi"}));
}

TEST_F(WatcherTest, ImagesGoToEverySession) {
  enable();
  sessions_[1].stopped->store(true);
  run({[&] { sim_.copy_image(solid(5, 5, 2)); }});
  ASSERT_EQ(images_.size(), 2u);
  EXPECT_EQ(images_[0].width, 5u);
  EXPECT_EQ(images_[0].png, images_[1].png);
  EXPECT_TRUE(sessions_[0].texts.empty());
}

TEST_F(WatcherTest, NoSessionsOrSwitchOffPollsNothing) {
  sessions_.clear();
  enable();
  run({[&] { sim_.copy_text("alone"); }, [] {}});
  EXPECT_EQ(polls_, 0);
  EXPECT_EQ(echo_state().last_seen_sequence.load(), 0u);

  sessions_.resize(1);
  set_clipboard_sync_body(false);
  run({[] {}, [] {}});
  EXPECT_EQ(polls_, 0);
  // The sequence number was not consumed: the text is still new once the switch is on.
  run({[] { set_clipboard_sync_body(true); }});
  EXPECT_EQ(sessions_[0].texts, std::vector<std::string>{"alone"});
}

TEST_F(WatcherTest, FailedPollIsDroppedAndStopEnds) {
  enable();
  run({[&] {
         poll_throws_ = true;
         sim_.copy_text("lost?");
       },
       [&] { poll_throws_ = false; }, [&] { service_stopped_ = true; }, [&] { ADD_FAILURE() << "ticked after stop"; }});
  EXPECT_EQ(polls_, 2);
  EXPECT_EQ(sessions_[0].texts, std::vector<std::string>{"lost?"});
}

}  // namespace
