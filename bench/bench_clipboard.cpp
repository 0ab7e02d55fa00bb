// Clipboard benchmarks.
// 1. A changed 3840 x 2160 screenshot: the whole-buffer fingerprint and the PNG encode, beside a
//    memcpy of the same 33 MB (the floor for touching every byte once).
// 2. Text written on A's clipboard until readable on B's, on the in-memory clipboard (polled):
//    A's watcher detects it and queues a ClipboardText on a control stream over loopback QUIC; B
//    reads the frame and applies it. p50 and p99, beside a bare 64-byte stream round trip on the
//    same connection.
// 3. The same on X11 (two private Xvfb servers, A and B, xclip as the copying program): text and a
//    4K PNG from the owner change on A (as another client there sees it) until a paste on B
//    returns it (the text read by a client on B; the PNG by xclip, whose paste of the same
//    content alone is printed beside; its pixels are checked), beside decoding and encoding the
//    same PNG alone; xclip's own start-up on A is printed apart.
//    Usage: bench_clipboard [text rounds] [image rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/async_pool.h"
#include "base/async_task.h"
#include "base/async_timer.h"
#include "clipboard/apply.h"
#include "clipboard/clipboard_sync.h"
#include "clipboard/detection.h"
#include "clipboard/watcher.h"
#include "control/control_codec.h"
#include "control/control_session.h"
#include "transport/session_metrics.h"
#include "platform/png_codec.h"
#include "platform/sim/sim_clipboard.h"
#ifdef DANVELO_BENCH_X11
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <unistd.h>

#include "clipboard/clipboard_pool.h"
#include "clipboard/image_stream.h"
#include "platform/x11/x11_clipboard.h"
#include "platform/xvfb_server.h"
#endif

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace danvelo;
using Clock = std::chrono::steady_clock;
using base::Task;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void image_detection() {
  platform::RgbaImage image{3840, 2160, std::vector<uint8_t>(size_t{3840} * 2160 * 4)};
  // A desktop-like picture: flat areas with some noise.
  uint32_t x = 7;
  for (size_t i = 0; i < image.rgba.size(); ++i) {
    x = x * 1664525 + 1013904223;
    image.rgba[i] = (i / 4096) % 3 == 0 ? static_cast<uint8_t>(x >> 24) : static_cast<uint8_t>(i / 65536);
  }
  std::vector<uint8_t> copy(image.rgba.size());
  std::vector<double> fp, enc, dec, cp;
  uint64_t sink = 0;
  for (int i = 0; i < 10; ++i) {
    image.rgba[static_cast<size_t>(i) * 1000] ^= 1;
    auto t = Clock::now();
    sink ^= clipboard::image_fingerprint(image.width, image.height, image.rgba);
    fp.push_back(ms_since(t));
    t = Clock::now();
    std::memcpy(copy.data(), image.rgba.data(), copy.size());
    cp.push_back(ms_since(t));
    if (i < 3) {
      t = Clock::now();
      auto png = platform::encode_png_rgba(image);
      enc.push_back(ms_since(t));
      sink ^= png ? png->size() : 0;
      if (!png) continue;
      t = Clock::now();
      auto back = platform::decode_png_rgba(*png);
      dec.push_back(ms_since(t));
      sink ^= back ? back->rgba[0] : 0;
    }
  }
  std::printf("4K image (%zu bytes): fingerprint p50 %.2f ms (target < 10 ms); memcpy of the same bytes p50 %.2f ms\n",
              image.rgba.size(), percentile(fp, 0.5), percentile(cp, 0.5));
  std::printf("4K image: PNG encode (fast) p50 %.1f ms, decode p50 %.1f ms   [%llx]\n", percentile(enc, 0.5),
              percentile(dec, 0.5), static_cast<unsigned long long>(sink & 1));
}

Task<void> receiver(std::shared_ptr<net::quic::Connection> b, std::shared_ptr<platform::sim::SimClipboard> clip,
                    std::shared_ptr<clipboard::EchoState> state) {
  auto stream = co_await b->accept_bi();
  if (!stream) co_return;
  for (;;) {
    auto m = co_await control::read_control_frame(*stream->recv);
    if (!m) co_return;
    if (auto* t = std::get_if<control::msg::ClipboardText>(&*m)) (void)clipboard::apply_remote_text(*clip, t->text, *state);
  }
}

Task<void> echo(std::shared_ptr<net::quic::Connection> b, int n) {
  auto s = co_await b->accept_bi();
  if (!s) co_return;
  std::vector<uint8_t> buf(64);
  for (int i = 0; i < n; ++i) {
    std::span<uint8_t> out(buf);
    if (!co_await s->recv->read_exact(out)) co_return;
    std::span<const uint8_t> in(buf);
    if (!co_await s->send->write_all(in)) co_return;
  }
}

Task<std::vector<double>> bare_round_trips(std::shared_ptr<net::quic::Connection> a, int n) {
  std::vector<double> out;
  auto s = co_await a->open_bi();
  if (!s) co_return out;
  std::vector<uint8_t> buf(64, 1);
  for (int i = 0; i < n; ++i) {
    auto t = Clock::now();
    std::span<const uint8_t> in(buf);
    if (!co_await s->send->write_all(in)) break;
    std::span<uint8_t> back(buf);
    if (!co_await s->recv->read_exact(back)) break;
    out.push_back(ms_since(t));
  }
  co_return out;
}

void text_round_trip(int rounds) {
  base::Runtime rt(2);
  base::BlockingPool pool(1);
  net::quic::EndpointConfig config;
  config.bind_address = "127.0.0.1";
  config.alpn = "danvelo-transport/1";
  config.certificate_name = "danvelo.local";
  auto server = *net::quic::make_endpoint(rt.executor(), config);
  auto client = *net::quic::make_endpoint(rt.executor(), config);
  auto accepted = base::spawn(rt.executor(), [](std::shared_ptr<net::quic::Endpoint> s) -> Task<std::shared_ptr<net::quic::Connection>> {
    auto in = co_await s->accept();
    auto c = co_await in->accept();
    co_return *c;
  }(server));
  auto a = *rt.block_on(client->connect("127.0.0.1:" + std::to_string(server->local_port()), "danvelo.local"));
  auto b = *rt.block_on(accepted.join());

  asio::co_spawn(rt.executor(), echo(b, 200), asio::detached);
  auto bare = rt.block_on(bare_round_trips(a, 200));

  auto clip_a = std::make_shared<platform::sim::SimClipboard>();
  auto clip_b = std::make_shared<platform::sim::SimClipboard>();
  // B keeps an echo state of its own, as another computer would: A's detection is not B's.
  auto state_b = std::make_shared<clipboard::EchoState>();
  state_b->sync_enabled = true;
  asio::co_spawn(rt.executor(), receiver(b, clip_b, state_b), asio::detached);
  auto bi = *rt.block_on(a->open_bi());
  auto control = control::create_control_session(rt.executor(), std::move(bi.send), std::make_shared<transport::SessionMetrics>());

  clipboard::set_clipboard_sync_body(true);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  clipboard::WatcherHooks hooks;
  hooks.service_stopped = [stopped] { return stopped->load(); };
  hooks.snapshot = [control] {
    clipboard::ClipboardPeer peer;
    peer.stopped = control->closing;
    peer.send_text = [control](std::string text) -> Task<void> {
      control::ControlMessage m = control::msg::ClipboardText{std::move(text)};
      (void)co_await control::queue_control_frame(*control->writer, m);
    };
    return std::vector<clipboard::ClipboardPeer>{peer};
  };
  // The product's wake-ups: the in-memory clipboard reports no changes, so these are 450 ms ticks.
  hooks.next_tick = clipboard::clipboard_wakeups(rt.executor(), [clip_a] { return clip_a; });
  hooks.poll = [&pool, clip_a]() -> Task<clipboard::LocalClipboardChange> {
    auto job = [clip_a] { return clipboard::poll_local_clipboard(*clip_a); };
    auto task = pool.run(std::move(job));
    auto change = co_await std::move(task);
    co_return change;
  };
  hooks.send_image = [](auto&&...) {};
  asio::co_spawn(rt.executor(), clipboard::clipboard_watcher(std::move(hooks)), asio::detached);

  std::vector<double> trips;
  uint32_t x = 99;
  for (int i = 0; i < rounds; ++i) {
    x = x * 1664525 + 1013904223;
    std::this_thread::sleep_for(std::chrono::milliseconds(x % 450));  // a random phase against the ticks
    std::string text = "round " + std::to_string(i) + " of the clipboard benchmark";
    auto t = Clock::now();
    clip_a->copy_text(text);
    while (clip_b->text() != text) {
      if (ms_since(t) > 5000) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    trips.push_back(ms_since(t));
  }
  stopped->store(true);
  std::printf("text round trip A -> B, in-memory clipboard (%d rounds, 450 ms poll): p50 %.1f ms p99 %.1f ms\n", rounds,
              percentile(trips, 0.5), percentile(trips, 0.99));
  std::printf("bare 64-byte stream round trip on the same connection: p50 %.3f ms p99 %.3f ms\n", percentile(bare, 0.5),
              percentile(bare, 0.99));
  a->close(0, "done");
  server->close();
  client->close();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the watcher's next tick sees the stop flag
}


#ifdef DANVELO_BENCH_X11
// A desktop-like 4K picture: flat areas, gradients and some noise.
platform::RgbaImage screenshot() {
  platform::RgbaImage image{3840, 2160, std::vector<uint8_t>(size_t{3840} * 2160 * 4)};
  uint32_t x = 7;
  for (size_t i = 0; i < image.rgba.size(); ++i) {
    x = x * 1664525 + 1013904223;
    image.rgba[i] = (i / 4096) % 3 == 0 ? static_cast<uint8_t>(x >> 24) : static_cast<uint8_t>(i / 65536);
  }
  return image;
}

struct Dirs {
  std::filesystem::path root;
  Dirs() {
    root = std::filesystem::temp_directory_path() / ("bench_clipboard." + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
  }
  ~Dirs() { std::filesystem::remove_all(root); }
};

void spill(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
std::vector<uint8_t> slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Waits until `board`'s sequence number passes `seq`; false after 10 s.
bool wait_change(platform::Clipboard& board, uint64_t seq) {
  auto t = Clock::now();
  while (board.sequence_number() == seq) {
    if (ms_since(t) > 10000) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

Task<void> x11_text_receiver(std::shared_ptr<net::quic::Connection> b, std::shared_ptr<platform::Clipboard> clip,
                             clipboard::EchoState* state) {
  auto stream = co_await b->accept_bi();
  if (!stream) co_return;
  for (;;) {
    auto m = co_await control::read_control_frame(*stream->recv);
    if (!m) co_return;
    if (auto* t = std::get_if<control::msg::ClipboardText>(&*m)) (void)clipboard::apply_remote_text(*clip, t->text, *state);
  }
}

void x11_round_trips(int text_rounds, int image_rounds) {
  auto xa = testing::XvfbServer::start(640, 659);
  auto xb = xa ? testing::XvfbServer::start(640, 659) : std::nullopt;
  if (!xa || !xb) {
    std::printf("X11: skipped (Xvfb did not start)\n");
    return;
  }
  auto clip_a = platform::x11::X11Clipboard::open(xa->name());
  auto clip_b = platform::x11::X11Clipboard::open(xb->name());
  auto seen_a = platform::x11::X11Clipboard::open(xa->name());  // another client on A
  auto seen_b = platform::x11::X11Clipboard::open(xb->name());  // the pasting client on B
  if (!clip_a || !clip_b || !seen_a || !seen_b) {
    std::printf("X11: skipped (cannot open the displays)\n");
    return;
  }
  Dirs dirs;
  auto xclip_in = [&](const testing::XvfbServer& x, const std::string& args) {
    return x.run({"sh", "-c", "xclip -selection clipboard " + args});
  };

  clipboard::reset_clipboard_state_for_test();
  base::Runtime rt(2);
  net::quic::EndpointConfig config;
  config.bind_address = "127.0.0.1";
  config.alpn = "danvelo-transport/1";
  config.certificate_name = "danvelo.local";
  auto server = *net::quic::make_endpoint(rt.executor(), config);
  auto client = *net::quic::make_endpoint(rt.executor(), config);
  auto accepted = base::spawn(rt.executor(), [](std::shared_ptr<net::quic::Endpoint> s) -> Task<std::shared_ptr<net::quic::Connection>> {
    auto in = co_await s->accept();
    auto c = co_await in->accept();
    co_return *c;
  }(server));
  auto a = *rt.block_on(client->connect("127.0.0.1:" + std::to_string(server->local_port()), "danvelo.local"));
  auto b = *rt.block_on(accepted.join());

  // A uses the process's echo state, B one of its own (two computers in one process).
  auto state_b = std::make_shared<clipboard::EchoState>();
  state_b->sync_enabled = true;
  std::shared_ptr<platform::Clipboard> board_b = *clip_b;
  asio::co_spawn(rt.executor(), x11_text_receiver(b, board_b, state_b.get()), asio::detached);
  clipboard::ImageReceiverContext context;
  context.apply = [board_b, state_b](std::vector<uint8_t> png) -> Task<base::Status> {
    auto job = [board_b, state_b, png = std::move(png)] { return clipboard::apply_remote_image(*board_b, png, *state_b); };
    auto task = clipboard::image_pool().run(std::move(job));
    auto result = co_await std::move(task);
    co_return result;
  };
  asio::co_spawn(rt.executor(), clipboard::clipboard_image_acceptor(b, context), asio::detached);

  auto bi = *rt.block_on(a->open_bi());
  auto control = control::create_control_session(rt.executor(), std::move(bi.send), std::make_shared<transport::SessionMetrics>());
  clipboard::set_clipboard_sync_body(true);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<platform::Clipboard> board_a = *clip_a;
  clipboard::WatcherHooks hooks;
  hooks.service_stopped = [stopped] { return stopped->load(); };
  hooks.snapshot = [control, a] {
    clipboard::ClipboardPeer peer;
    peer.connection = a;
    peer.stopped = control->closing;
    peer.send_text = [control](std::string text) -> Task<void> {
      control::ControlMessage m = control::msg::ClipboardText{std::move(text)};
      (void)co_await control::queue_control_frame(*control->writer, m);
    };
    return std::vector<clipboard::ClipboardPeer>{peer};
  };
  // The product's wake-ups: XFixes owner changes here.
  hooks.next_tick = clipboard::clipboard_wakeups(rt.executor(), [board_a] { return board_a; });
  hooks.poll = [board_a]() -> Task<clipboard::LocalClipboardChange> {
    auto job = [board_a] { return clipboard::poll_local_clipboard(*board_a); };
    auto task = clipboard::clipboard_pool().run(std::move(job));
    auto change = co_await std::move(task);
    co_return change;
  };
  auto ex = rt.executor();
  hooks.send_image = [ex](std::shared_ptr<net::quic::Connection> c, std::vector<uint8_t> png, uint32_t w, uint32_t h,
                          std::function<void()>) {
    asio::co_spawn(ex, clipboard::send_clipboard_image(std::move(c), std::move(png), w, h), asio::detached);
  };
  asio::co_spawn(rt.executor(), clipboard::clipboard_watcher(std::move(hooks)), asio::detached);

  // Each figure runs from the owner change as another client on A sees it (the copying program's
  // own start-up, printed apart, is not ours) to the content being offered on B.
  std::vector<double> texts, owner_seen, images;
  uint32_t x = 4242;
  for (int i = 0; i < text_rounds; ++i) {
    x = x * 1664525 + 1013904223;
    std::this_thread::sleep_for(std::chrono::milliseconds(x % 450));  // a random phase against any poll
    std::string text = "x11 round " + std::to_string(i) + " of the clipboard benchmark";
    spill(dirs.root / "t.txt", std::vector<uint8_t>(text.begin(), text.end()));
    uint64_t seq_a = (*seen_a)->sequence_number(), seq_b = (*seen_b)->sequence_number();
    auto started = Clock::now();
    auto copier = std::async(std::launch::async, [&] { return xclip_in(*xa, "-i " + (dirs.root / "t.txt").string()); });
    if (!wait_change(**seen_a, seq_a)) break;
    auto t = Clock::now();
    owner_seen.push_back(std::chrono::duration<double, std::milli>(t - started).count());
    bool ok = false;
    while (!ok && ms_since(t) < 10000) {
      if (!wait_change(**seen_b, seq_b)) break;
      seq_b = (*seen_b)->sequence_number();
      ok = (*seen_b)->read_text().value_or("") == text;
    }
    copier.get();
    if (!ok) {
      std::printf("X11 text round %d: not offered on B\n", i);
      break;
    }
    texts.push_back(ms_since(t));
  }

  auto image = screenshot();
  std::vector<double> dec, enc, paste_alone;
  size_t png_len = 0;
  bool exact = true;
  for (int i = 0; i < image_rounds; ++i) {
    image.rgba[static_cast<size_t>(i) * 4099] ^= 0x5a;  // a new image each round
    auto t = Clock::now();
    auto png = *platform::encode_png_rgba(image);
    enc.push_back(ms_since(t));
    png_len = png.size();
    t = Clock::now();
    auto decoded = platform::decode_png_rgba(png);
    dec.push_back(ms_since(t));
    spill(dirs.root / "in.png", png);
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // past B's quiet time after an image
    uint64_t seq_a = (*seen_a)->sequence_number(), seq_b = (*seen_b)->sequence_number();
    auto copier =
        std::async(std::launch::async, [&] { return xclip_in(*xa, "-t image/png -i " + (dirs.root / "in.png").string()); });
    if (!wait_change(**seen_a, seq_a)) break;
    t = Clock::now();
    // As a user sees it: until a paste on B has returned the image (xclip's own paste, timed
    // again right after on the same content, is printed beside).
    const std::string paste = "-t image/png -o > " + (dirs.root / "out.png").string();
    bool offered = wait_change(**seen_b, seq_b) && xclip_in(*xb, paste);
    if (offered) images.push_back(ms_since(t));
    copier.get();
    if (!offered) {
      std::printf("X11 image round %d: not offered on B\n", i);
      break;
    }
    auto pasted = platform::decode_png_rgba(slurp(dirs.root / "out.png"));
    exact = exact && pasted && *pasted == image;
    t = Clock::now();
    if (xclip_in(*xb, paste)) paste_alone.push_back(ms_since(t));
  }
  stopped->store(true);
  clipboard::wake_clipboard_watchers();  // the watcher sleeps until the next owner change
  if (!texts.empty())
    std::printf("X11 text, owner change on A -> read on B (%zu rounds): p50 %.1f ms p99 %.1f ms (target p50 <= 100 ms)\n",
                texts.size(), percentile(texts, 0.5), percentile(texts, 0.99));
  if (!owner_seen.empty())
    std::printf("X11 xclip's start until another client on A sees its owner change (not counted): p50 %.1f ms p99 %.1f ms\n",
                percentile(owner_seen, 0.5), percentile(owner_seen, 0.99));
  if (!images.empty())
    std::printf("X11 4K PNG (%zu bytes), owner change on A -> pasted on B (%zu rounds): p50 %.0f ms max %.0f ms, pixels %s "
                "(target <= 1000 ms); xclip's paste of it alone p50 %.0f ms\n",
                png_len, images.size(), percentile(images, 0.5), percentile(images, 1.0), exact ? "identical" : "DIFFER",
                percentile(paste_alone, 0.5));
  if (!dec.empty())
    std::printf("the same 4K PNG alone: decode p50 %.0f ms, encode (fast) p50 %.0f ms\n", percentile(dec, 0.5),
                percentile(enc, 0.5));
  a->close(0, "done");
  server->close();
  client->close();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the watcher's next wake-up sees the stop flag
}
#endif

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
  int image_rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  image_detection();
  text_round_trip(rounds);
#ifdef DANVELO_BENCH_X11
  x11_round_trips(rounds, image_rounds);
#else
  (void)image_rounds;
#endif
  return 0;
}
