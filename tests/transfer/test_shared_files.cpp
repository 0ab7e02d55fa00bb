// Shared-file announcements: offers and deletes bound to the sending device, the peer map's cap,
// own offers without local paths, and the fan-out to live sessions (control sessions writing
// into in-memory pipes that the test decodes).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "control/control_codec.h"
#include "control/control_session.h"
#include "control/memory_stream.h"
#include "transfer/file_names.h"
#include "transfer/net/shared_files.h"
#include "transfer_net_fixture.h"
#include "transport/session_metrics.h"
#include "transport/transport_service.h"

namespace danvelo::transfer {
namespace {
using ::testing::HasSubstr;
using namespace testing;

constexpr const char* kIdA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

std::string repeated(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

std::string offer_json(const std::string& id, const std::string& uploader = "kv-claimed", const std::string& name = "x.txt",
                       const std::string& hash = std::string(64, '0'), const std::string& path = "/peer/secret/path") {
  base::json::Value v{{"fileId", id},       {"fileName", name},   {"fileSize", 3},          {"fastHash", hash},
                      {"createdAtMillis", 5}, {"isInstant", false}, {"cachePath", path},      {"sourcePath", "/peer/home/x.txt"},
                      {"uploaderDeviceId", uploader}, {"uploaderDeviceName", "Mallory"}};
  return base::json::dump_compact(v);
}

class SharedFilesTest : public TransferNetFixture {
 public:
  size_t peer_records() {
    std::shared_lock lock(cache_->peer_mutex);
    return cache_->peer_files.size();
  }
  void offer(const std::string& text, const std::string& sender = "kv-peer1") {
    on_peer_file_offer(cache_.get(), &app_, text, sender, "Peer One", "kv-own");
  }
};

TEST_F(SharedFilesTest, OffersAreBoundToTheirSender) {
  offer(offer_json(kIdA));
  EXPECT_FALSE(get_shared_file(*cache_, "kv-claimed", kIdA));
  auto got = get_shared_file(*cache_, "kv-peer1", kIdA);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->uploader_device_id, "kv-peer1");
  EXPECT_EQ(got->uploader_device_name, "Peer One");
  EXPECT_EQ(got->cache_path, "");
  EXPECT_EQ(got->source_path, "");
  ASSERT_EQ(app_.emitter.count(kPeerFileReceivedEvent), 1u);
  EXPECT_EQ(app_.emitter.events().back().second["uploaderDeviceId"], "kv-peer1");

  const std::pair<std::string, std::string> refused[] = {
      {offer_json("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"), "kv-peer1"},  // not lower-case hex
      {offer_json(std::string(31, 'b')), "kv-peer1"},
      {offer_json("../../../../etc/passwd_________"), "kv-peer1"},
      {offer_json(std::string(32, 'c')), ""},        // no authenticated sender
      {offer_json(std::string(32, 'd')), "kv-own"},  // this device itself
      {"not json", "kv-peer1"},
  };
  for (const auto& [text, sender] : refused) offer(text, sender);
  EXPECT_EQ(peer_records(), 1u);
  EXPECT_EQ(app_.emitter.count(kPeerFileReceivedEvent), 1u);
  EXPECT_THAT(log(), HasSubstr("event=peer_offer_refused reason=bad_file_id"));

  // Two peers may offer the same id; neither replaces the other's record.
  offer(offer_json(kIdA), "kv-peer2");
  EXPECT_EQ(peer_records(), 2u);
}

TEST_F(SharedFilesTest, APeerDeletesOnlyItsOwnRecords) {
  const auto own = upload("mine.txt", "mine");
  offer(offer_json(kIdA), "kv-peer1");
  offer(offer_json(kIdA), "kv-peer2");
  on_peer_file_deleted(cache_.get(), &app_, kIdA, "kv-peer1");
  EXPECT_EQ(peer_records(), 1u);
  EXPECT_FALSE(get_shared_file(*cache_, "kv-peer1", kIdA));
  EXPECT_TRUE(get_shared_file(*cache_, "kv-peer2", kIdA));
  // Our own upload stays, whoever asks.
  on_peer_file_deleted(cache_.get(), &app_, own.file_id, "kv-peer1");
  EXPECT_TRUE(has_shared_file(*cache_, own.file_id));
  EXPECT_TRUE(fs::exists(own.cache_path));
  EXPECT_EQ(app_.emitter.count(kPeerFileDeletedEvent), 2u);
  EXPECT_EQ(app_.emitter.events().back().second, (base::json::Value{{"fileId", own.file_id}, {"uploaderDeviceId", "kv-peer1"}}));
  on_peer_file_deleted(cache_.get(), &app_, std::string(2 * 1024 * 1024, 'a'), "kv-peer1");
  EXPECT_EQ(app_.emitter.count(kPeerFileDeletedEvent), 2u);
  EXPECT_THAT(log(), HasSubstr("event=peer_delete_refused reason=bad_file_id"));
}

TEST_F(SharedFilesTest, OfferFieldsAreBoundedAndNamesMadeSafe) {
  struct Case {
    std::string text;
    std::string reason;
  } refused[] = {
      {offer_json(kIdA, "", std::string(256, 'n')), "bad_file_name"},
      {offer_json(kIdA, "", repeated("é", 128)), "bad_file_name"},  // 256 bytes
      {offer_json(kIdA, "", "x.txt", std::string(63, '0')), "bad_fast_hash"},
      {offer_json(kIdA, "", "x.txt", std::string(64, 'A')), "bad_fast_hash"},
      {offer_json(kIdA, "", "x.txt", std::string(65, '0')), "bad_fast_hash"},
      {offer_json(kIdA, "", "x.txt", std::string(64, '0'), std::string(kMaxOfferTextBytes, 'p')), "oversized"},
  };
  for (const auto& c : refused) {
    offer(c.text);
    EXPECT_THAT(log(), HasSubstr("event=peer_offer_refused reason=" + c.reason));
  }
  EXPECT_EQ(peer_records(), 0u);
  EXPECT_EQ(app_.emitter.count(kPeerFileReceivedEvent), 0u);

  // Controls and bidirectional overrides leave the name when it arrives; 255 bytes are allowed.
  const std::pair<std::string, std::string> names[] = {
      {"invoice\\u202efdp.exe", "invoicefdp.exe"},
      {"a\\u2066b\\u2069c\\u200f\\u061c.txt", "abc.txt"},
      {"line\\nbreak\\u0085\\u0007.txt", "linebreak.txt"},
      {"\\u202e\\u0001", std::string(kUnnamedFile)},
      {std::string(255, 'k') + "\\u202e", std::string(255, 'k')},  // 255 bytes once made safe
  };
  for (size_t i = 0; i < std::size(names); ++i) {
    const std::string id = fmt::format("{:032x}", i + 1);
    std::string text = offer_json(id);
    text.replace(text.find("\"x.txt\""), 7, "\"" + names[i].first + "\"");
    offer(text);
    auto got = get_shared_file(*cache_, "kv-peer1", id);
    ASSERT_TRUE(got) << names[i].first;
    EXPECT_EQ(got->file_name, names[i].second);
    EXPECT_EQ(app_.emitter.events().back().second["fileName"], names[i].second);
  }
}

TEST_F(SharedFilesTest, EachDeviceAndTheWholeMapAreCapped) {
  auto record = [](size_t i, const std::string& uploader, size_t name_bytes = 0) {
    TransferFileInfo info;
    info.file_id = fmt::format("{:032x}", i);
    info.file_name = std::string(name_bytes, 'n');
    info.uploader_device_id = uploader;
    return info;
  };
  // One device: at most kMaxPeerFilesPerDevice records; others are not held back by it.
  for (size_t i = 0; i < kMaxPeerFilesPerDevice; ++i) ASSERT_EQ(insert_shared_file(*cache_, record(i, "kv-peer1")), PeerInsert::Inserted);
  offer(offer_json(kIdA));
  EXPECT_THAT(log(), HasSubstr("reason=device_share_full"));
  EXPECT_FALSE(get_shared_file(*cache_, "kv-peer1", kIdA));
  offer(offer_json(fmt::format("{:032x}", 7)));  // a known record is still replaced
  EXPECT_EQ(get_shared_file(*cache_, "kv-peer1", fmt::format("{:032x}", 7))->file_name, "x.txt");
  offer(offer_json(kIdA), "kv-peer2");
  EXPECT_TRUE(get_shared_file(*cache_, "kv-peer2", kIdA));
  // Deleting makes room again, and the device's bytes are capped as well as its records.
  on_peer_file_deleted(cache_.get(), &app_, fmt::format("{:032x}", 7), "kv-peer1");
  EXPECT_EQ(insert_shared_file(*cache_, record(7, "kv-peer1")), PeerInsert::Inserted);
  EXPECT_EQ(cache_->peer_usage.at("kv-peer1").records, kMaxPeerFilesPerDevice);
  const size_t big = kMaxPeerBytesPerDevice / 4;
  for (size_t i = 0; i < 3; ++i) ASSERT_EQ(insert_shared_file(*cache_, record(100 + i, "kv-peer3", big)), PeerInsert::Inserted);
  EXPECT_EQ(insert_shared_file(*cache_, record(103, "kv-peer3", big)), PeerInsert::DeviceFull);
  EXPECT_EQ(insert_shared_file(*cache_, record(102, "kv-peer3", 2 * big)), PeerInsert::DeviceFull) << "a grown replacement counts too";
  EXPECT_EQ(insert_shared_file(*cache_, record(102, "kv-peer3", 10)), PeerInsert::Inserted);

  // The whole map: kMaxPeerFiles records from many devices.
  ASSERT_TRUE(clear_transfer_cache(*cache_));
  EXPECT_TRUE(cache_->peer_usage.empty());
  for (size_t i = 0; i < kMaxPeerFiles; ++i)
    ASSERT_EQ(insert_shared_file(*cache_, record(i, fmt::format("kv-d{}", i % 10))), PeerInsert::Inserted);
  offer(offer_json(kIdA), "kv-new");
  EXPECT_EQ(peer_records(), kMaxPeerFiles);
  EXPECT_THAT(log(), HasSubstr("reason=peer_files_full"));
}

TEST_F(SharedFilesTest, OwnOffersCarryNoLocalPaths) {
  const auto own = upload("mine.txt", "mine");
  auto texts = own_offer_texts(*cache_);
  ASSERT_EQ(texts.size(), 1u);
  auto back = parse_transfer_file_info(*texts[0]);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->file_id, own.file_id);
  EXPECT_EQ(back->cache_path, "");
  EXPECT_EQ(back->source_path, "");
  EXPECT_THAT(*texts[0], ::testing::Not(HasSubstr(dir_.path().string())));
}

// Live sessions whose control streams write into pipes.
class FanOutTest : public SharedFilesTest {
 public:
  void SetUp() override {
    SharedFilesTest::SetUp();
    service_ = std::make_shared<transport::TransportService>(rt_.executor(), &app_, nullptr, nullptr);
  }
  std::shared_ptr<control::testing::Pipe> add_session(const std::string& id) {
    auto pipe = std::make_shared<control::testing::Pipe>();
    auto metrics = std::make_shared<transport::SessionMetrics>();
    auto control = control::create_control_session(rt_.executor(), std::make_unique<control::testing::PipeSend>(pipe), metrics);
    controls_.push_back(control);
    (*service_->live.lock())->insert_or_assign(id, transport::SessionHandles{nullptr, control, nullptr, metrics});
    return pipe;
  }
  // The kinds of the frames written so far.
  static std::vector<uint8_t> kinds(control::testing::Pipe& pipe) {
    std::vector<uint8_t> bytes;
    {
      std::lock_guard lock(pipe.mu);
      bytes.assign(pipe.data.begin(), pipe.data.end());
    }
    std::vector<uint8_t> out;
    for (size_t at = 0; at + control::kControlHeaderSize <= bytes.size();) {
      auto header = control::parse_control_frame_header(std::span<const uint8_t, control::kControlHeaderSize>(bytes.data() + at, control::kControlHeaderSize));
      if (!header) break;
      out.push_back(header->kind);
      at += control::kControlHeaderSize + header->length;
    }
    return out;
  }
  void TearDown() override {
    for (auto& c : controls_) c->closing->store(true);
    controls_.clear();
    service_.reset();
    SharedFilesTest::TearDown();
  }
  transport::TransportServiceHandle service_;
  std::vector<std::shared_ptr<control::ControlSession>> controls_;
};

TEST_F(FanOutTest, ThreeUploadsToTwoPeersAreSixOffers) {
  broadcast_uploaded_files(*service_, "{}");  // no session: nothing to do
  auto p1 = add_session("s1");
  auto p2 = add_session("s2");
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) broadcast_uploaded_files(*service_, *offer_text(upload(name, name)));
  broadcast_deleted_files(*service_, kIdA);
  broadcast_file_refresh_request(*service_);
  using K = std::vector<uint8_t>;
  for (auto* p : {p1.get(), p2.get()}) {
    ASSERT_TRUE(wait_until([&] { return kinds(*p).size() == 5; }));
    K k = kinds(*p);
    EXPECT_EQ(std::count(k.begin(), k.end(), control::kind::kFileOffer), 3);
    EXPECT_EQ(std::count(k.begin(), k.end(), control::kind::kFileDelete), 1);
    EXPECT_EQ(std::count(k.begin(), k.end(), control::kind::kFileListRequest), 1);
  }
}

TEST_F(FanOutTest, ANewSessionGetsTheListTwiceAndTwoRequests) {
  upload("a.txt", "a");
  upload("b.txt", "b");
  auto pipe = add_session("s1");
  rt_.block_on(announce_shared_files(cache_, controls_.back()));
  rt_.block_on(refresh_shared_files(&app_, cache_, controls_.back()));
  ASSERT_TRUE(wait_until([&] { return kinds(*pipe).size() == 6; }));
  auto k = kinds(*pipe);
  EXPECT_EQ(std::count(k.begin(), k.end(), control::kind::kFileOffer), 4);
  EXPECT_EQ(std::count(k.begin(), k.end(), control::kind::kFileListRequest), 2);
  EXPECT_EQ(app_.emitter.count(kPeerFileRefreshedEvent), 1u);
}

}  // namespace
}  // namespace danvelo::transfer
