// Clipboard image streams: the header table on the QUIC twin, sending and receiving whole images,
// the receive bounds, the acceptor's end, and one loopback run on the real QUIC layer.
#include <condition_variable>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/async_channel.h"
#include "base/async_pool.h"
#include "base/async_task.h"
#include "clipboard/clipboard_sync.h"
#include "clipboard/image_stream.h"
#include "platform/png_codec.h"
#include "net/quic/sim_quic.h"
#include "platform/sim/sim_clipboard.h"

// GCC 12 misreads the coroutine frame's own allocator as a mismatch once a coroutine is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace danvelo;
using namespace danvelo::clipboard;
using platform::decode_png_rgba;
using platform::encode_png_rgba;
using platform::kPngDecodeLimit;
using platform::read_png_size;
using base::Task;
using net::quic::Connection;
using net::quic::Endpoint;

std::vector<uint8_t> header_bytes(std::array<uint8_t, 4> magic, uint8_t version, uint8_t reserved, uint32_t w, uint32_t h, uint32_t len) {
  auto bytes = encode_clipboard_image_header(w, h, len);
  std::copy(magic.begin(), magic.end(), bytes.begin());
  bytes[4] = version;
  bytes[5] = reserved;
  return {bytes.begin(), bytes.end()};
}
constexpr std::array<uint8_t, 4> kQlci{'Q', 'L', 'C', 'I'};

class ImageStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_clipboard_state_for_test();
    set_clipboard_sync_body(true);
    set_clipboard_log_observer_for_test([this](const std::string& line) {
      {
        std::lock_guard lock(mutex_);
        logs_.push_back(line);
      }
      cv_.notify_all();
    });
  }
  void TearDown() override {
    for (auto& c : connections_) c->close(0, "");
    set_clipboard_log_observer_for_test(nullptr);
    reset_clipboard_state_for_test();
    platform::install_clipboard(nullptr);
  }

  // A connected pair: (dialler's end, acceptor's end).
  std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>> connect(std::shared_ptr<Endpoint> server,
                                                                              std::shared_ptr<Endpoint> client, std::string name) {
    auto accepted = base::spawn(rt_.executor(), [](std::shared_ptr<Endpoint> s) -> Task<std::shared_ptr<Connection>> {
      auto in = co_await s->accept();
      if (!in) co_return nullptr;
      auto c = co_await in->accept();
      co_return c ? *c : nullptr;
    }(server));
    auto c = rt_.block_on(client->connect("127.0.0.1:" + std::to_string(server->local_port()), std::move(name)));
    auto s = rt_.block_on(accepted.join());
    EXPECT_TRUE(c && s && *s);
    connections_.push_back(*c);
    connections_.push_back(*s);
    return {*c, *s};
  }
  std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>> twin_pair() {
    net::quic::EndpointConfig config;
    config.alpn = "danvelo-transport/1";
    server_ = *net::quic::sim_endpoint(rt_.executor(), config, net_);
    client_ = *net::quic::sim_endpoint(rt_.executor(), config, net_);
    return connect(server_, client_, "danvelo.local");
  }

  // Waits (up to 10 s) until a line beginning with `prefix` was logged `count` times.
  bool wait_log(std::string_view prefix, size_t count = 1) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return count_locked(prefix) >= count; });
  }
  size_t count_log(std::string_view prefix) {
    std::lock_guard lock(mutex_);
    return count_locked(prefix);
  }
  size_t count_locked(std::string_view prefix) {
    size_t n = 0;
    for (auto& l : logs_)
      if (l.rfind(prefix, 0) == 0) ++n;
    return n;
  }

  // Writes `bytes` raw on a new stream from `from`, then finishes it.
  void write_raw(Connection& from, std::vector<uint8_t> bytes) {
    auto status = rt_.block_on([](Connection& c, std::vector<uint8_t> b) -> Task<base::Status> {
      auto s = co_await c.open_uni();
      if (!s) co_return base::fail(s.error());
      std::span<const uint8_t> data(b);
      auto w = co_await (*s)->write_all(data);
      if (!w) co_return w;
      co_return (*s)->finish();
    }(from, std::move(bytes)));
    ASSERT_TRUE(status) << status.error();
  }

  // The acceptor on `to`, applying through a recorder.
  void accept_recording(std::shared_ptr<Connection> to) {
    ImageReceiverContext context;
    context.apply = [this](std::vector<uint8_t> png) -> Task<base::Status> {
      {
        std::lock_guard lock(mutex_);
        applied_.push_back(std::move(png));
      }
      clipboard_log("test=applied");
      co_return base::ok();
    };
    asio::co_spawn(rt_.executor(), clipboard_image_acceptor(std::move(to), context), asio::detached);
  }

  base::ManualClock clock_;
  base::Runtime rt_{2};
  std::shared_ptr<net::quic::SimNetwork> net_ = std::make_shared<net::quic::SimNetwork>(&clock_);
  std::shared_ptr<Endpoint> server_, client_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> logs_;
  std::vector<std::vector<uint8_t>> applied_;
};

TEST(ImageHeader, Layout) {
  auto h = encode_clipboard_image_header(0x01020304, 8192, 20'971'520);
  EXPECT_EQ(std::vector<uint8_t>(h.begin(), h.end()),
            (std::vector<uint8_t>{'Q', 'L', 'C', 'I', 1, 0, 1, 2, 3, 4, 0, 0, 0x20, 0, 0x01, 0x40, 0, 0}));
  auto parsed = parse_clipboard_image_header(h);
  EXPECT_EQ(parsed.width, 0x01020304u);
  EXPECT_EQ(parsed.height, 8192u);
  EXPECT_EQ(parsed.length, 20'971'520u);
}

TEST_F(ImageStreamTest, HeaderTable) {
  auto [dialler, acceptor] = twin_pair();
  accept_recording(acceptor);
  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* log;  // the receive's last line
    bool applied;
  };
  auto payload = [](std::vector<uint8_t> head, size_t n) {
    head.resize(head.size() + n, 0xAB);
    return head;
  };
  std::vector<Row> rows;
  rows.push_back({"10 of 18 bytes", std::vector<uint8_t>(kQlci.begin(), kQlci.end()), "event=clipboard_image_header_read_failed error=", false});
  rows.back().bytes.resize(10, 1);
  rows.push_back({"version 2", header_bytes(kQlci, 2, 0, 1, 1, 4), "event=clipboard_image_header_invalid magic=[81, 76, 67, 73] version=2", false});
  rows.push_back({"other magic", header_bytes({'P', 'N', 'G', ' '}, 1, 0, 1, 1, 4), "event=clipboard_image_header_invalid magic=[80, 78, 71, 32] version=1", false});
  rows.push_back({"reserved byte set", payload(header_bytes(kQlci, 1, 0xFF, 2, 3, 5), 5), "test=applied", true});
  rows.push_back({"length 0", header_bytes(kQlci, 1, 0, 1, 1, 0), "test=applied", true});
  rows.push_back({"exactly 20 MiB", payload(header_bytes(kQlci, 1, 0, 7680, 4320, 20'971'520), 20'971'520), "test=applied", true});
  rows.push_back({"more pixels than 7680 x 4320", header_bytes(kQlci, 1, 0, 8192, 8192, 4),
                  "event=clipboard_image_rejected_limits width=8192 height=8192 data_len=4", false});
  rows.push_back({"20 MiB and one", header_bytes(kQlci, 1, 0, 1, 1, 20'971'521), "event=clipboard_image_rejected_limits width=1 height=1 data_len=20971521", false});
  rows.push_back({"width 8193", header_bytes(kQlci, 1, 0, 8193, 1, 4), "event=clipboard_image_rejected_limits width=8193 height=1 data_len=4", false});
  rows.push_back({"height 8193", header_bytes(kQlci, 1, 0, 1, 8193, 4), "event=clipboard_image_rejected_limits width=1 height=8193 data_len=4", false});
  rows.push_back({"short payload", payload(header_bytes(kQlci, 1, 0, 1, 1, 100), 60), "event=clipboard_image_payload_read_failed error=", false});
  for (auto& row : rows) {
    size_t before_applied = count_log("test=applied");
    size_t before = count_log(row.log);
    write_raw(*dialler, row.bytes);
    ASSERT_TRUE(wait_log(row.log, before + 1)) << row.name;
    EXPECT_EQ(count_log("test=applied"), before_applied + (row.applied ? 1 : 0)) << row.name;
  }
  std::lock_guard lock(mutex_);
  ASSERT_EQ(applied_.size(), 3u);
  EXPECT_EQ(applied_[0], std::vector<uint8_t>(5, 0xAB));
  EXPECT_TRUE(applied_[1].empty());
  EXPECT_EQ(applied_[2].size(), 20'971'520u);
  EXPECT_EQ(count_locked("event=clipboard_image_header_parsed width=7680 height=4320 data_len=20971520"), 1u);
}

TEST_F(ImageStreamTest, SwitchOffReadsThenDrops) {
  auto [dialler, acceptor] = twin_pair();
  accept_recording(acceptor);
  set_clipboard_sync_body(false);
  auto png = *encode_png_rgba(platform::RgbaImage{1, 1, {1, 2, 3, 4}});
  auto sent = rt_.block_on(send_clipboard_image(dialler, png, 1, 1));
  EXPECT_TRUE(sent);
  EXPECT_TRUE(wait_log("event=clipboard_image_ignored reason=clipboard_sync_disabled_on_receiver"));
  EXPECT_EQ(count_log(fmt::format("event=clipboard_image_sent width=1 height=1 png_len={}", png.size())), 1u);
  EXPECT_EQ(count_log("test=applied"), 0u);
}

TEST_F(ImageStreamTest, SenderRefusesOversizeAndReportsClosedConnections) {
  auto [dialler, acceptor] = twin_pair();
  auto big = rt_.block_on(send_clipboard_image(dialler, std::vector<uint8_t>(20'971'521), 1, 1));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "ERR_CLIPBOARD_IMAGE_TOO_LARGE");
  EXPECT_EQ(count_log("event=clipboard_image_send_aborted reason=payload_exceeded png_len=20971521"), 1u);
  EXPECT_EQ(count_log("event=clipboard_image_send_failed error=ERR_CLIPBOARD_IMAGE_TOO_LARGE"), 1u);

  // The receiving side ends its acceptor once, with the connection's error.
  accept_recording(acceptor);
  dialler->close(0, "bye");
  EXPECT_TRUE(wait_log("event=clipboard_image_accept_stream_closed reason="));
  auto closed = rt_.block_on(send_clipboard_image(dialler, {1, 2, 3}, 1, 1));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().rfind("ERR_CLIPBOARD_IMAGE_OPEN_STREAM: ", 0), 0u) << closed.error();
  EXPECT_EQ(count_log("event=clipboard_image_accept_stream_closed"), 1u);
}

TEST_F(ImageStreamTest, OneImageAtATimePerSession) {
  auto [dialler, acceptor] = twin_pair();
  auto gate = std::make_shared<base::Channel<int>>(4);
  std::atomic<int> inside{0}, most{0}, done{0};
  ImageReceiverContext context;
  context.apply = [&, gate](std::vector<uint8_t>) -> Task<base::Status> {
    int now = ++inside;
    most = std::max(most.load(), now);
    clipboard_log("test=entered");
    (void)co_await gate->receive();
    --inside;
    ++done;
    clipboard_log("test=applied");
    co_return base::ok();
  };
  asio::co_spawn(rt_.executor(), clipboard_image_acceptor(acceptor, context), asio::detached);
  for (int i = 0; i < 3; ++i) rt_.block_on(send_clipboard_image(dialler, {1, 2, 3}, 1, 1));
  ASSERT_TRUE(wait_log("test=entered"));
  ASSERT_TRUE(wait_log("event=clipboard_image_header_parsed", 3));
  EXPECT_EQ(count_log("test=entered"), 1u);  // the others wait their turn
  EXPECT_EQ(context.session_limiter->in_use(), 1u);
  for (int i = 0; i < 3; ++i) gate->try_send(1);
  ASSERT_TRUE(wait_log("test=applied", 3));
  EXPECT_EQ(most.load(), 1);
  // The permits go back as each receive task ends, just after its apply.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((context.session_limiter->in_use() != 0 || process_image_limiter().in_use() != 0) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(context.session_limiter->in_use(), 0u);
  EXPECT_EQ(process_image_limiter().in_use(), 0u);
}

TEST_F(ImageStreamTest, ThePeersSessionsShareOneImageAtATime) {
  auto first = peer_image_context("kv-a");
  auto second = peer_image_context("kv-a");
  EXPECT_EQ(first.session_limiter, second.session_limiter);
  EXPECT_NE(peer_image_context("kv-b").session_limiter, first.session_limiter);
  auto held = rt_.block_on(first.session_limiter->acquire());
  EXPECT_EQ(second.session_limiter->in_use(), 1u) << "a second session of the peer waits";
  held.release();
  EXPECT_NE(peer_image_context("").session_limiter, peer_image_context("").session_limiter) << "an unnamed peer only its own";
}

TEST_F(ImageStreamTest, ProcessLimiterAdmitsTwo) {
  ReceiveLimiter limiter(2);
  auto a = rt_.block_on(limiter.acquire());
  auto b = rt_.block_on(limiter.acquire());
  EXPECT_EQ(limiter.in_use(), 2u);
  auto third = base::spawn(rt_.executor(), [](ReceiveLimiter& l) -> Task<bool> {
    auto p = co_await l.acquire();
    co_return static_cast<bool>(p);
  }(limiter));
  EXPECT_EQ(limiter.in_use(), 2u);
  a.release();
  EXPECT_TRUE(rt_.block_on(third.join()).value_or(false));
  EXPECT_EQ(limiter.in_use(), 1u);
}

TEST_F(ImageStreamTest, LoopbackOnRealQuicWritesTheClipboard) {
  auto sim = std::make_shared<platform::sim::SimClipboard>();
  platform::install_clipboard(sim);
  net::quic::EndpointConfig config;
  config.bind_address = "127.0.0.1";
  config.alpn = "danvelo-transport/1";
  config.certificate_name = "danvelo.local";
  auto server = net::quic::make_endpoint(rt_.executor(), config);
  auto client = net::quic::make_endpoint(rt_.executor(), config);
  ASSERT_TRUE(server && client);
  auto [dialler, acceptor] = connect(*server, *client, "danvelo.local");
  asio::co_spawn(rt_.executor(), clipboard_image_acceptor(acceptor), asio::detached);
  platform::RgbaImage image{300, 200, {}};
  for (size_t i = 0; i < 300 * 200 * 4; ++i) image.rgba.push_back(static_cast<uint8_t>(i * 31 + i / 977));
  auto png = *encode_png_rgba(image);
  ASSERT_TRUE(rt_.block_on(send_clipboard_image(dialler, png, 300, 200)));
  ASSERT_TRUE(wait_log("event=clipboard_image_applied width=300 height=200"));
  EXPECT_EQ(sim->image(), image);
  (*server)->close();
  (*client)->close();
}

}  // namespace
