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
#include "transfer/net/shared_files.h"
#include "transfer_net_fixture.h"
#include "transport/session_metrics.h"
#include "transport/transport_service.h"

namespace danvelo::transfer {
namespace {
using ::testing::HasSubstr;
using namespace testing;

constexpr const char* kIdA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

std::string offer_json(const std::string& id, const std::string& uploader = "kv-claimed") {
  return fmt::format(R"({{"fileId":"{}","fileName":"x.txt","fileSize":3,"fastHash":"{}","createdAtMillis":5,"isInstant":false,)"
                     R"("cachePath":"/peer/secret/path","sourcePath":"/peer/home/x.txt","uploaderDeviceId":"{}","uploaderDeviceName":"Mallory"}})",
                     id, std::string(64, '0'), uploader);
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
  auto got = get_shared_file(*cache_, kIdA);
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
  EXPECT_EQ(get_shared_file(*cache_, kIdA)->uploader_device_id, "kv-peer2");
  // Our own upload stays, whoever asks.
  on_peer_file_deleted(cache_.get(), &app_, own.file_id, "kv-peer1");
  EXPECT_TRUE(has_shared_file(*cache_, own.file_id));
  EXPECT_TRUE(fs::exists(own.cache_path));
  EXPECT_EQ(app_.emitter.count(kPeerFileDeletedEvent), 2u);
  EXPECT_EQ(app_.emitter.events().back().second, own.file_id);
}

TEST_F(SharedFilesTest, ThePeerMapIsCapped) {
  for (size_t i = 0; i < kMaxPeerFiles; ++i) {
    TransferFileInfo info;
    info.file_id = fmt::format("{:032x}", i);
    info.uploader_device_id = "kv-peer1";
    ASSERT_TRUE(insert_shared_file(*cache_, info));
  }
  offer(offer_json(kIdA));
  EXPECT_EQ(peer_records(), kMaxPeerFiles);
  EXPECT_THAT(log(), HasSubstr("reason=peer_files_full"));
  offer(offer_json(fmt::format("{:032x}", 7)));  // a known record is still replaced
  EXPECT_EQ(get_shared_file(*cache_, fmt::format("{:032x}", 7))->file_name, "x.txt");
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
