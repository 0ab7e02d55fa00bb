// Clipboard benchmarks.
// 1. A changed 3840 x 2160 screenshot: the whole-buffer fingerprint and the PNG encode, beside a
//    memcpy of the same 33 MB (the floor for touching every byte once).
// 2. Text written on A's clipboard until readable on B's: A's watcher (450 ms ticks) detects it
//    and queues a ClipboardText on a control stream over loopback QUIC; B reads the frame and
//    applies it. p50 and p99, beside a bare 64-byte stream round trip on the same connection.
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
  std::vector<double> fp, enc, cp;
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
    }
  }
  std::printf("4K image (%zu bytes): fingerprint p50 %.2f ms (target < 10 ms); memcpy of the same bytes p50 %.2f ms\n",
              image.rgba.size(), percentile(fp, 0.5), percentile(cp, 0.5));
  std::printf("4K image: PNG encode (fast) p50 %.1f ms; detection total %.1f ms   [%llx]\n", percentile(enc, 0.5),
              percentile(fp, 0.5) + percentile(enc, 0.5), static_cast<unsigned long long>(sink & 1));
}

Task<void> receiver(std::shared_ptr<net::quic::Connection> b, std::shared_ptr<platform::sim::SimClipboard> clip) {
  auto stream = co_await b->accept_bi();
  if (!stream) co_return;
  for (;;) {
    auto m = co_await control::read_control_frame(*stream->recv);
    if (!m) co_return;
    if (auto* t = std::get_if<control::msg::ClipboardText>(&*m)) (void)clipboard::apply_remote_text(*clip, t->text);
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
  clip_a->script_sequence({1'000'000});  // apart from B's numbers: the echo state is shared in one process
  asio::co_spawn(rt.executor(), receiver(b, clip_b), asio::detached);
  auto bi = *rt.block_on(a->open_bi());
  auto control = control::create_control_session(rt.executor(), std::move(bi.send), std::make_shared<transport::SessionMetrics>());

  clipboard::set_clipboard_sync_body(true);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto timer = std::make_shared<base::PeriodicTimer>(rt.executor(), clipboard::kWatchPeriod, base::MissedTicks::Skip);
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
  hooks.next_tick = [timer]() -> Task<bool> { co_return co_await timer->tick(); };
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
  std::printf("text round trip A -> B (%d rounds, 450 ms poll): p50 %.1f ms p99 %.1f ms (target p50 < 300 ms)\n", rounds,
              percentile(trips, 0.5), percentile(trips, 0.99));
  std::printf("bare 64-byte stream round trip on the same connection: p50 %.3f ms p99 %.3f ms\n", percentile(bare, 0.5),
              percentile(bare, 0.99));
  a->close(0, "done");
  server->close();
  client->close();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the watcher's next tick sees the stop flag
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
  image_detection();
  text_round_trip(rounds);
  return 0;
}
