// The file request on one stream, both sides, over the in-memory QUIC twin: the server's table
// of requests, and the download stream against scripted replies (short and long bodies, error
// texts, cancel, the end of the uploader's session, a lost connection, progress and the partial
// file's name).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <asio/steady_timer.hpp>

#include "base/async_channel.h"
#include "transfer/net/transfer_download.h"
#include "transfer/net/transfer_protocol.h"
#include "transfer_net_fixture.h"

namespace danvelo::transfer {
namespace {
using ::testing::HasSubstr;
using namespace testing;

std::span<const uint8_t> bytes_of(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string be(uint64_t v, size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(v >> (8 * (n - 1 - i)));
  return out;
}

std::string ok_reply(const std::string& body) { return std::string(1, '\1') + be(body.size(), 8) + body; }
std::string error_reply(const std::string& text) { return std::string(1, '\0') + be(text.size(), 4) + text; }

class TransferProtocolTest : public TransferNetFixture {
 public:
  void TearDown() override {
    if (server_) server_->close();
    if (client_) client_->close();
    TransferNetFixture::TearDown();
  }

  // Serves every stream of the server's end with `context`.
  void serve(std::shared_ptr<Connection> server, ServeContext context) {
    asio::co_spawn(rt_.executor(), [](std::shared_ptr<Connection> c, ServeContext ctx) -> Task<void> {
      for (;;) {
        auto s = co_await c->accept_bi();
        if (!s) co_return;
        asio::co_spawn(co_await asio::this_coro::executor, transfer_request_handler(std::move(*s), ctx), asio::detached);
      }
    }(std::move(server), std::move(context)), asio::detached);
  }

  // Sends `request` (finishing the stream when told) and reads the whole reply.
  std::string exchange(Connection& client, const std::string& request, bool finish = true) {
    return rt_.block_on([](Connection& c, std::string req, bool fin) -> Task<std::string> {
      auto s = co_await c.open_bi();
      if (!s) co_return "<open failed>";
      (void)co_await s->send->write_all(bytes_of(req));
      if (fin) (void)s->send->finish();
      std::string reply;
      for (;;) {
        auto part = co_await s->recv->read_some(65536);
        if (!part || part->empty()) break;
        reply.append(part->begin(), part->end());
      }
      co_return reply;
    }(client, request, finish));
  }
};

TEST_F(TransferProtocolTest, ServerAnswersEachRequestForm) {
  const auto file = upload("report.pdf", "hello world");
  const auto empty = upload("empty.txt", "");
  const auto lost = upload("lost.bin", "gone soon");
  fs::remove(lost.cache_path);
  TransferFileInfo offered;
  offered.file_id = std::string(32, 'e');
  offered.uploader_device_id = "kv-peer";
  insert_shared_file(*cache_, offered);
  auto [client, server] = connect();
  serve(server, ServeContext{cache_, {}});

  const std::string long_id(252, 'a');
  struct Case {
    std::string request;
    std::string reply;
  } cases[] = {
      {"GET " + file.file_id + "\n", ok_reply("hello world")},
      {"GET " + file.file_id + "\r\n", ok_reply("hello world")},
      {"get " + file.file_id + "\n", error_reply("ERR_TRANSFER_BAD_REQUEST")},
      {"GE\n", error_reply("ERR_TRANSFER_BAD_REQUEST")},
      {"GET \n", error_reply("ERR_TRANSFER_FILE_MISSING: 未在本地缓存中找到文件: ")},
      {"GET " + offered.file_id + "\n", error_reply("ERR_TRANSFER_FILE_MISSING: 未在本地缓存中找到文件: " + offered.file_id)},
      // The copy is gone: the reply names the id, never the local path.
      {"GET " + lost.file_id + "\n", error_reply("ERR_TRANSFER_FILE_MISSING: 本地缓存文件已丢失: " + lost.file_id)},
      {"GET " + empty.file_id + "\n", ok_reply("")},
      // 300 bytes without a line feed: the first 256 are the request, the rest is never read.
      {"GET " + long_id + std::string(44, 'z'), error_reply("ERR_TRANSFER_FILE_MISSING: 未在本地缓存中找到文件: " + long_id)},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange(*client, c.request), c.reply) << c.request.substr(0, 40);
}

TEST_F(TransferProtocolTest, ServerRefusesBeforeItLooksUpAndSilentlyDropsBrokenRequests) {
  const auto file = upload("a.txt", "abc");
  auto [client, server] = connect();
  serve(server, ServeContext{nullptr, {}});
  EXPECT_EQ(exchange(*client, "GET " + file.file_id + "\n"), error_reply("ERR_TRANSFER_SERVICE_NOT_READY"));

  auto [client2, server2] = connect();
  serve(server2, ServeContext{cache_, [] { return false; }});
  EXPECT_EQ(exchange(*client2, "GET " + file.file_id + "\n"), error_reply("ERR_TRANSFER_PEER_NOT_AUTHORIZED"));
  // The end of the stream before the line feed, and bytes that are not UTF-8: no reply at all.
  EXPECT_EQ(exchange(*client2, "GET " + file.file_id), "");
  EXPECT_EQ(exchange(*client2, "GET \xff\xfe\n"), "");
  EXPECT_TRUE(wait_until([&] { return log().find("处理传输流失败: ERR_TRANSFER_HEADER_UTF8") != std::string::npos; }));
  EXPECT_THAT(log(), HasSubstr("处理传输流失败: ERR_TRANSFER_READ_HEADER: "));
  EXPECT_THAT(log(), HasSubstr("处理传输流失败: ERR_TRANSFER_PEER_NOT_AUTHORIZED"));
}

enum class Then { Finish, Hold, Lose };

// A server that answers the next request with `reply`, then finishes the stream, holds it open,
// or closes the connection while the stream is still open.
// The streams stay with `held` until the test ends.
void script(base::Runtime& rt, std::shared_ptr<Connection> server, std::string reply, Then then,
            std::shared_ptr<std::vector<net::quic::BiStream>> held) {
  asio::co_spawn(rt.executor(), [](std::shared_ptr<Connection> c, std::string r, Then t,
                                   std::shared_ptr<std::vector<net::quic::BiStream>> keep) -> Task<void> {
    auto s = co_await c->accept_bi();
    if (!s) co_return;
    (void)co_await read_request_line(*s->recv);
    (void)co_await s->send->write_all(bytes_of(r));
    if (t == Then::Finish) (void)s->send->finish();
    if (t == Then::Lose) c->close(9, "gone");
    keep->push_back(std::move(*s));
  }(std::move(server), std::move(reply), then, std::move(held)), asio::detached);
}

class DownloadStreamTest : public TransferProtocolTest {
 public:
  TransferFileInfo offer(const std::string& content, std::string id = "0123abcd0123abcd0123abcd0123abcd") {
    const fs::path probe = dir_.path() / "probe";
    write_file(probe, content);
    TransferFileInfo info;
    info.file_id = std::move(id);
    info.file_name = "report.pdf";
    info.uploader_device_id = "kv-peer";
    info.file_size = content.size();
    info.fast_hash = *hash_file(probe);
    return info;
  }
  // `stop`: a stop signal sent before the download starts.
  base::Result<std::string> download(const TransferFileInfo& info, const std::string& reply, Then then = Then::Finish,
                                     std::optional<bool> stop = std::nullopt, const base::Clock& clock = base::system_clock()) {
    auto [client, server] = connect();
    script(rt_, server, reply, then, held_);
    auto [tx, rx] = base::one_shot<bool>();
    if (stop) tx.send(*stop);
    return rt_.block_on(download_stream(*client, info, DownloadTarget{target_, false}, std::move(rx), &app_, clock));
  }
  std::vector<base::json::Value> progress() {
    std::vector<base::json::Value> out;
    for (auto& [name, payload] : app_.emitter.events())
      if (name == kProgressEvent) out.push_back(payload);
    return out;
  }
  std::shared_ptr<std::vector<net::quic::BiStream>> held_ = std::make_shared<std::vector<net::quic::BiStream>>();
  fs::path target_ = dir_.path() / "downloads" / "sub" / "report.pdf";
  fs::path partial_ = dir_.path() / "downloads" / "sub" / "report.part_0123abcd";
};

TEST_F(DownloadStreamTest, PartialFileNameReplacesTheExtension) {
  EXPECT_EQ(partial_file_path("/d/report.pdf", "0123abcdef"), fs::path("/d/report.part_0123abcd"));
  EXPECT_EQ(partial_file_path("/d/README", "0123abcdef"), fs::path("/d/README.part_0123abcd"));
  EXPECT_EQ(partial_file_path("/d/a.tar.gz", "01"), fs::path("/d/a.tar.part_01"));
  EXPECT_EQ(partial_file_path("/d/report.pdf", "0123abcdef", 2), fs::path("/d/report.part_0123abcd_2"));
}

// Files that hold the partial file's names (one of them a link) were not made by this download:
// they stay as they are, and the download writes under the next free name.
TEST_F(DownloadStreamTest, WholeFileLandsWithProgressAndLeavesOtherFilesAlone) {
  const std::string content = pattern(3 * 1024 * 1024 + 17, 7);
  const fs::path second = partial_file_path(target_, "0123abcd", 1);
  const fs::path third = partial_file_path(target_, "0123abcd", 2);
  const fs::path aimed = dir_.path() / "elsewhere.txt";
  write_file(partial_, "someone's own notes");
  write_file(aimed, "what the link names");
  fs::create_symlink(aimed, second);
  write_file(target_, "someone else's file");
  auto done = download(offer(content), ok_reply(content));
  ASSERT_TRUE(done) << done.error();
  const fs::path landed = target_.parent_path() / "report (1).pdf";
  EXPECT_EQ(*done, landed.string());
  EXPECT_EQ(read_all(landed), content);
  EXPECT_EQ(read_all(target_), "someone else's file");
  EXPECT_EQ(read_all(partial_), "someone's own notes");
  EXPECT_TRUE(fs::is_symlink(second));
  EXPECT_EQ(read_all(aimed), "what the link names");
  EXPECT_FALSE(fs::exists(third)) << "this download's own partial file is gone";
  auto events = progress();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front()["received"], 0);
  EXPECT_EQ(events.back()["received"], content.size());
  EXPECT_EQ(events.back()["total"], content.size());
  EXPECT_EQ(events.back()["fileId"], "0123abcd0123abcd0123abcd0123abcd");
  EXPECT_EQ(events.back()["uploaderDeviceId"], "kv-peer");
}

TEST_F(DownloadStreamTest, ZeroBytesGiveTwoProgressEventsAndAnEmptyFile) {
  auto done = download(offer(""), ok_reply(""));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_all(target_), "");
  auto events = progress();
  ASSERT_EQ(events.size(), 2u);
  for (auto& e : events) {
    EXPECT_EQ(e["received"], 0);
    EXPECT_EQ(e["total"], 0);
  }
}

TEST_F(DownloadStreamTest, ShortLongOrAlteredBodiesLeaveNothingBehind) {
  const std::string ten = "0123456789";
  struct Case {
    std::string reply;
    std::string error;
  } cases[] = {
      {std::string(1, '\1') + be(10, 8) + "0123456", "ERR_TRANSFER_INCOMPLETE: expected 10, received 7"},
      {std::string(1, '\1') + be(10, 8) + "0123456789ab", "ERR_TRANSFER_INCOMPLETE: expected 10, received 12"},
      {ok_reply("9876543210"), "ERR_TRANSFER_HASH_MISMATCH"},
  };
  for (const auto& c : cases) {
    auto done = download(offer(ten), c.reply);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.error);
    EXPECT_FALSE(fs::exists(partial_));
    EXPECT_FALSE(fs::exists(target_));
  }
}

TEST_F(DownloadStreamTest, AReplySizeOtherThanTheOfferIsRefusedBeforeAnyFileIsMade) {
  const std::string ten = "0123456789";
  const std::string flood(4 * 1024 * 1024, 'f');
  struct Case {
    std::string reply;
    std::string error;
  } cases[] = {
      {std::string(1, '\1') + be(uint64_t{1} << 40, 8) + flood, "ERR_TRANSFER_SIZE_MISMATCH: expected 10, announced 1099511627776"},
      {ok_reply("012345678"), "ERR_TRANSFER_SIZE_MISMATCH: expected 10, announced 9"},
  };
  for (const auto& c : cases) {
    auto done = download(offer(ten), c.reply, Then::Hold);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.error);
    EXPECT_FALSE(fs::exists(target_.parent_path())) << "not even the folder is made";
    EXPECT_TRUE(progress().empty());
  }
  // An offer the target folder has no room for.
  auto huge = offer(ten);
  huge.file_size = uint64_t{1} << 60;
  auto done = download(huge, std::string(1, '\1') + be(huge.file_size, 8) + ten, Then::Hold);
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error(), ::testing::StartsWith("ERR_TRANSFER_DISK_FULL: need 1152921504606846976, available "));
  EXPECT_FALSE(fs::exists(partial_));
}

TEST_F(DownloadStreamTest, ErrorRepliesCarryAtMost4096BytesOfValidText) {
  auto missing = download(offer("x"), error_reply("ERR_TRANSFER_FILE_MISSING: 未在本地缓存中找到文件: abc"));
  EXPECT_EQ(missing.error(), "ERR_TRANSFER_PEER_REJECTED: ERR_TRANSFER_FILE_MISSING: 未在本地缓存中找到文件: abc");
  EXPECT_FALSE(fs::exists(target_.parent_path()));
  // 4095 ASCII bytes then a three-byte character: the first 4096 end inside it.
  auto cut = download(offer("x"), error_reply(std::string(4095, 'e') + "件" + std::string(900, 'e')));
  EXPECT_EQ(cut.error(), "ERR_TRANSFER_PEER_REJECTED: ERR_TRANSFER_UNKNOWN");
  auto long_text = download(offer("x"), error_reply(std::string(5000, 'e')));
  EXPECT_EQ(long_text.error(), "ERR_TRANSFER_PEER_REJECTED: " + std::string(4096, 'e'));
  auto status_two = download(offer("x"), std::string(1, '\2') + be(3, 4) + "odd");
  EXPECT_EQ(status_two.error(), "ERR_TRANSFER_PEER_REJECTED: odd");
}

TEST_F(DownloadStreamTest, CancelBeforeTheFirstReadRemovesThePartialFile) {
  // The header says 10 bytes; the body never comes.
  auto done = download(offer("0123456789"), std::string(1, '\1') + be(10, 8), Then::Hold, kStopCancelled);
  EXPECT_EQ(done.error(), "ERR_USER_CANCELLED");
  EXPECT_FALSE(fs::exists(partial_));
  EXPECT_THAT(log(), HasSubstr("event=download_stream_cancelled file_id=0123abcd0123abcd0123abcd0123abcd"));
}

// A stop ends the download wherever it waits on a peer that went silent: before the reply, inside
// its header, or in the body.
TEST_F(DownloadStreamTest, AStopEndsTheDownloadWhileThePeerIsSilent) {
  const std::string ten = "0123456789";
  struct Case {
    std::string reply;
    bool stop;
    std::string error;
  } cases[] = {
      {"", kStopPeerGone, "ERR_TRANSFER_PEER_DISCONNECTED"},
      {std::string(1, '\1') + be(10, 4), kStopPeerGone, "ERR_TRANSFER_PEER_DISCONNECTED"},
      {std::string(1, '\1') + be(10, 8) + "0123", kStopPeerGone, "ERR_TRANSFER_PEER_DISCONNECTED"},
      {"", kStopCancelled, "ERR_USER_CANCELLED"},
  };
  for (const auto& c : cases) {
    auto done = download(offer(ten), c.reply, Then::Hold, c.stop);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.error) << c.reply.size();
    EXPECT_FALSE(fs::exists(partial_));
    EXPECT_FALSE(fs::exists(target_));
  }
  EXPECT_THAT(log(), HasSubstr("event=download_stream_peer_gone file_id=0123abcd0123abcd0123abcd0123abcd"));
}

TEST_F(DownloadStreamTest, ALostConnectionRemovesThePartialFile) {
  auto done = download(offer(std::string(100, 'q')), std::string(1, '\1') + be(100, 8) + "0123456789", Then::Lose);
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error(), ::testing::StartsWith("ERR_TRANSFER_RECV_DATA: "));
  EXPECT_FALSE(fs::exists(partial_));
}

// The download's folder is swapped for a link to a folder holding files of the same names while
// the body is on its way: the download's hashing, removal and renaming still act on its own file
// in its own folder, and the files the link leads to are left alone.
TEST_F(DownloadStreamTest, AFolderSwappedForALinkMidwayRedirectsNothing) {
  const std::string content = "0123456789";
  const fs::path folder = target_.parent_path(), moved = dir_.path() / "downloads" / "moved", elsewhere = dir_.path() / "elsewhere";
  struct Case {
    const char* rest;  // sent after the swap; nothing: the connection is lost
    bool lands;
  } cases[] = {{"56789", true}, {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest ? "completed" : "lost");
    fs::remove_all(dir_.path() / "downloads");
    fs::remove_all(elsewhere);
    fs::create_directories(folder);
    fs::create_directories(elsewhere);
    write_file(elsewhere / partial_.filename(), "01234" + std::string("56789"));  // would hash as the offer
    auto [client, server] = connect();
    asio::co_spawn(rt_.executor(), [](std::shared_ptr<Connection> conn, fs::path partial, fs::path from, fs::path to, fs::path link_to,
                                      const char* rest, std::shared_ptr<std::vector<net::quic::BiStream>> keep) -> Task<void> {
      auto st = co_await conn->accept_bi();
      if (!st) co_return;
      (void)co_await read_request_line(*st->recv);
      (void)co_await st->send->write_all(bytes_of(std::string(1, '\1') + be(10, 8) + "01234"));
      asio::steady_timer timer(co_await asio::this_coro::executor);
      while (!fs::exists(partial)) {
        timer.expires_after(std::chrono::milliseconds(2));
        (void)co_await timer.async_wait(base::use_task);
      }
      fs::rename(from, to);
      fs::create_directory_symlink(link_to, from);
      if (rest) {
        (void)co_await st->send->write_all(bytes_of(rest));
        (void)st->send->finish();
      } else {
        conn->close(9, "gone");
      }
      keep->push_back(std::move(*st));
    }(server, partial_, folder, moved, elsewhere, c.rest, held_), asio::detached);
    auto [tx, rx] = base::one_shot<bool>();
    auto done = rt_.block_on(download_stream(*client, offer(content), DownloadTarget{target_, false}, std::move(rx), &app_, base::system_clock()));
    EXPECT_EQ(done.has_value(), c.lands) << (done ? *done : done.error());
    if (c.lands) {
      EXPECT_EQ(read_all(moved / target_.filename()), content);
    }
    EXPECT_FALSE(fs::exists(moved / partial_.filename()));
    EXPECT_EQ(read_all(elsewhere / partial_.filename()), "0123456789") << "the file the link leads to is untouched";
    EXPECT_FALSE(fs::exists(elsewhere / target_.filename()));
  }
}

// While the partial file exists it is named in the record that the next start reads, so a crash
// cannot leave it behind for good; once the download ends it is no longer named.
TEST_F(DownloadStreamTest, ThePartialFileIsRecordedWhileItExists) {
  const fs::path record_file = dir_.path() / "partial_downloads.json";
  auto record = std::make_shared<PartialDownloads>(record_file);
  auto named = [&] {
    auto doc = base::json::parse_strict(platform::read_file(record_file).value_or("{}"));
    std::vector<std::string> paths;
    if (doc && doc->contains("files"))
      for (const auto& e : (*doc)["files"]) paths.push_back(e["path"].get<std::string>());
    return paths;
  };
  auto [client, server] = connect();
  script(rt_, server, std::string(1, '\1') + be(10, 8) + "0123", Then::Hold, held_);
  auto [tx, rx] = base::one_shot<bool>();
  const TransferFileInfo info = offer("0123456789");
  auto running = std::async(std::launch::async, [&, rx = std::move(rx)]() mutable {
    return rt_.block_on(download_stream(*client, info, DownloadTarget{target_, false, record}, std::move(rx), &app_, base::system_clock()));
  });
  // Hang guard only: the download is held until it is cancelled.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (named().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(named(), (std::vector<std::string>{partial_.string()}));
  EXPECT_TRUE(fs::exists(partial_));
  tx.send(kStopCancelled);
  auto done = running.get();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "ERR_USER_CANCELLED");
  EXPECT_FALSE(fs::exists(partial_));
  EXPECT_TRUE(named().empty());

  // A download that lands is no longer named either.
  auto [client2, server2] = connect();
  script(rt_, server2, ok_reply("0123456789"), Then::Finish, held_);
  auto [tx2, rx2] = base::one_shot<bool>();
  auto landed = rt_.block_on(download_stream(*client2, info, DownloadTarget{target_, false, record}, std::move(rx2), &app_, base::system_clock()));
  ASSERT_TRUE(landed) << landed.error();
  EXPECT_TRUE(named().empty());
  EXPECT_TRUE(fs::exists(record_file));
}

// Each reading moves 100 ms on: every chunk after the first may report.
class SteppingClock final : public base::Clock {
 public:
  base::Instant now() const override { return base::Instant(std::chrono::milliseconds(100 * ++ticks_)); }
  int64_t unix_micros() const override { return 0; }
  mutable std::atomic<int64_t> ticks_{0};
};

TEST_F(DownloadStreamTest, ProgressIsThrottledByTheClock) {
  const std::string content = pattern(2 * 1024 * 1024, 3);
  base::ManualClock still;
  ASSERT_TRUE(download(offer(content), ok_reply(content), Then::Finish, std::nullopt, still));
  EXPECT_EQ(progress().size(), 2u) << "a clock that never moves allows only the first and the last";

  fs::remove(target_);
  const size_t before = progress().size();
  SteppingClock stepping;
  ASSERT_TRUE(download(offer(content), ok_reply(content), Then::Finish, std::nullopt, stepping));
  auto all = progress();
  std::vector<base::json::Value> events(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  ASSERT_GT(events.size(), 2u);
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_GT(events[i]["received"].get<uint64_t>(), events[i - 1]["received"].get<uint64_t>());
    EXPECT_LE(events[i]["received"].get<uint64_t>(), content.size());
  }
}

}  // namespace
}  // namespace danvelo::transfer
