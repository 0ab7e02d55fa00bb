// The shared-file rows through the dispatcher: their names and kinds, the age cut of
// clear_older_transfers, listings with and without connected peers, and the answers of the
// download rows when nothing runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "base/async_pool.h"
#include "commands/command_catalogue.h"
#include "commands/dispatcher.h"
#include "control/control_codec.h"
#include "control/control_session.h"
#include "control/memory_stream.h"
#include "diagnostics/log.h"
#include "identity/identity_store.h"
#include "platform/sim/sim_key_protection.h"
#include "platform/sim/sim_platform.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"
#include "transfer/net/transfer_endpoint.h"
#include "transfer/transfer_cache.h"
#include "transport/session_metrics.h"
#include "transport/transport_service.h"

namespace danvelo::commands {
namespace {
namespace json = base::json;
namespace fs = std::filesystem;

class TransferRows : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = platform::sim::install_sim_platform();
    sim_.env->set("CHRONIK_DIR", (dir_.path() / "logs").string());
    diagnostics::reset_logging_for_test();
    platform::sim::SimKeyProtection protection;
    identity_ = std::make_shared<identity::IdentityStore>(*identity::load_or_create_identity(dir_.path(), protection, clock_));
    cache_ = *transfer::load_transfer_cache(dir_.path());
    cache_->clock = &clock_;
    transport_ = std::make_shared<transport::TransportService>(rt_.executor(), &app_, identity_, nullptr);
    endpoint_ = std::make_shared<transfer::TransferEndpointState>(rt_.executor(), &app_, identity_, nullptr, transport_, cache_);
    ASSERT_TRUE(services_.manage(identity_) && services_.manage(cache_) && services_.manage(transport_) && services_.manage(endpoint_));
  }
  void TearDown() override {
    diagnostics::reset_logging_for_test();
    platform::reset();
  }
  Answer call(std::string name, const json::Value& args) {
    std::promise<Answer> answer;
    auto got = answer.get_future();
    dispatcher_.invoke(Call{std::move(name), args, nullptr}, [&](Answer a) { answer.set_value(std::move(a)); });
    return got.get();
  }
  std::string upload(const std::string& name) {
    const fs::path p = dir_.path() / "src" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << name;
    Answer a = call("upload_files_to_cache", json::Value{{"paths", {p.string(), (dir_.path() / "missing").string()}}});
    EXPECT_TRUE(a.ok) << a.error_text();
    EXPECT_EQ(a.value.size(), 1u);
    return a.value[0]["fileId"].get<std::string>();
  }

  testing::TempDir dir_;
  platform::sim::SimPlatform sim_;
  testing::RecordingApp app_;
  base::ManualClock clock_;
  ServiceRegistry services_;
  base::Runtime rt_{2};
  Catalogue catalogue_ = build_command_catalogue();
  Dispatcher dispatcher_{catalogue_, app_, services_, rt_.executor()};
  std::shared_ptr<identity::IdentityStore> identity_;
  std::shared_ptr<transfer::TransferCache> cache_;
  transport::TransportServiceHandle transport_;
  transfer::TransferEndpointHandle endpoint_;
};

TEST_F(TransferRows, RowsAnswerUnderTheirNames) {
  for (const char* name : {"get_cached_transfers", "upload_files_to_cache", "delete_cached_file", "clear_older_transfers",
                           "clear_all_cached_transfers", "refresh_transfer_files", "transport_status"}) {
    const CommandRow* row = catalogue_.find(name);
    ASSERT_NE(row, nullptr) << name;
    EXPECT_FALSE(row->async) << name;
  }
  for (const char* name : {"save_transfer_file", "cancel_transfer_download"}) {
    ASSERT_NE(catalogue_.find(name), nullptr) << name;
    EXPECT_TRUE(catalogue_.find(name)->async) << name;
  }
  EXPECT_EQ(call("cancel_transfer_download", json::Value{{"fileId", "nothing"}, {"uploaderDeviceId", "kv-x"}}).value, false);
  EXPECT_TRUE(call("refresh_transfer_files", json::Value::object()).value.is_null());
  EXPECT_EQ(call("transport_status", json::Value::object()).value["udpPort"], 24816);
  EXPECT_EQ(call("save_transfer_file", json::Value{{"fileId", "abc"}, {"uploaderDeviceId", "kv-x"}, {"askLocation", false}}).error_text(),
            "ERR_FILE_NOT_SHARED: abc");
  // A shared file is named by its uploader too.
  EXPECT_EQ(call("save_transfer_file", json::Value{{"fileId", "abc"}, {"askLocation", false}}).error_text(),
            "invalid args `uploaderDeviceId` for command `save_transfer_file`: command save_transfer_file missing required key uploaderDeviceId");
  EXPECT_EQ(call("cancel_transfer_download", json::Value{{"fileId", "abc"}}).error_text(),
            "invalid args `uploaderDeviceId` for command `cancel_transfer_download`: command cancel_transfer_download missing required key "
            "uploaderDeviceId");
}

// A file whose copy failed is reported to the page with its reason; the others are shared all
// the same, and a source that is gone is only missing from the records.
TEST_F(TransferRows, UploadWhoseCopyFailedAnswersTheError) {
  const fs::path good = dir_.path() / "src" / "good.txt";
  fs::create_directories(good.parent_path());
  std::ofstream(good) << "good";
  ASSERT_TRUE(call("upload_files_to_cache", json::Value{{"paths", {good.string()}}}).ok);
  // The cache folder turned into a file: no copy can be made.
  fs::remove_all(cache_->cache_dir);
  std::ofstream(cache_->cache_dir) << "in the way";
  const fs::path other = dir_.path() / "src" / "other.txt";
  std::ofstream(other) << "other";
  Answer a = call("upload_files_to_cache", json::Value{{"paths", {other.string(), (dir_.path() / "missing").string()}}});
  ASSERT_FALSE(a.ok);
  EXPECT_TRUE(a.error_text().starts_with("ERR_TRANSFER_UPLOAD_FAILED: " + other.string() + ": 复制文件到安全缓存失败: ")) << a.error_text();
  EXPECT_EQ(a.error_text().find("missing"), std::string::npos) << a.error_text();
  EXPECT_EQ(transfer::list_shared_files(*cache_).size(), 1u);
}

TEST_F(TransferRows, ClearOlderCutsByDaysAndListingsHideDisconnectedPeers) {
  const std::string old_id = upload("old.txt");
  clock_.advance(std::chrono::hours(24 * 3) + std::chrono::milliseconds(1));
  const std::string new_id = upload("new.txt");
  transfer::TransferFileInfo peer;
  peer.file_id = std::string(32, 'f');
  peer.uploader_device_id = "kv-gone";
  peer.created_at_millis = clock_.unix_millis();
  transfer::insert_shared_file(*cache_, peer);
  // The peer is not connected: only the two local entries, newest first.
  Answer listed = call("get_cached_transfers", json::Value::object());
  ASSERT_EQ(listed.value.size(), 2u);
  EXPECT_EQ(listed.value[0]["fileId"], new_id);

  EXPECT_EQ(call("clear_older_transfers", json::Value{{"days", 4000000000u}}).value, 0);
  EXPECT_EQ(call("clear_older_transfers", json::Value{{"days", 3}}).value, 1);
  EXPECT_FALSE(transfer::has_shared_file(*cache_, old_id));
  EXPECT_TRUE(transfer::has_shared_file(*cache_, new_id));
  EXPECT_TRUE(call("delete_cached_file", json::Value{{"fileId", "unknown"}}).value.is_null());
  // A peer's record of the same id as an own upload: deleting the peer's row leaves the upload.
  peer.file_id = new_id;
  transfer::insert_shared_file(*cache_, peer);
  EXPECT_TRUE(call("delete_cached_file", json::Value{{"fileId", new_id}, {"uploaderDeviceId", "kv-gone"}}).value.is_null());
  EXPECT_FALSE(transfer::get_shared_file(*cache_, "kv-gone", new_id));
  EXPECT_TRUE(transfer::has_shared_file(*cache_, new_id));
  EXPECT_TRUE(call("clear_all_cached_transfers", json::Value::object()).value.is_null());
  EXPECT_EQ(call("get_cached_transfers", json::Value::object()).value.size(), 0u);
}

TEST_F(TransferRows, ClearingAnnouncesOnlyOwnUploads) {
  // A live peer session whose control frames land in a pipe.
  auto pipe = std::make_shared<control::testing::Pipe>();
  auto metrics = std::make_shared<transport::SessionMetrics>();
  auto control = control::create_control_session(rt_.executor(), std::make_unique<control::testing::PipeSend>(pipe), metrics);
  (*transport_->live.lock())->insert_or_assign("s1", transport::SessionHandles{nullptr, control, nullptr, metrics});
  auto deletes = [&] {
    std::vector<uint8_t> bytes;
    {
      std::lock_guard lock(pipe->mu);
      bytes.assign(pipe->data.begin(), pipe->data.end());
    }
    std::vector<std::string> out;
    for (size_t at = 0; at + control::kControlHeaderSize <= bytes.size();) {
      auto header = control::parse_control_frame_header(std::span<const uint8_t, control::kControlHeaderSize>(bytes.data() + at, control::kControlHeaderSize));
      if (!header) break;
      at += control::kControlHeaderSize;
      if (header->kind == control::kind::kFileDelete) out.emplace_back(bytes.begin() + at, bytes.begin() + at + header->length);
      at += header->length;
    }
    return out;
  };
  // A peer announced an own upload's id with an old timestamp: clearing by age removes the
  // peer's record but announces nothing for it, so the peers keep this computer's upload.
  const std::string old_id = upload("old.txt");
  clock_.advance(std::chrono::hours(24 * 4));
  const std::string kept = upload("kept.txt");
  transfer::TransferFileInfo shadow;
  shadow.file_id = kept;
  shadow.uploader_device_id = "kv-peer";
  transfer::insert_shared_file(*cache_, shadow);
  EXPECT_EQ(call("clear_older_transfers", json::Value{{"days", 3}}).value, 2);
  for (int i = 0; i < 500 && deletes().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(deletes(), std::vector<std::string>{old_id});
  // Clearing everything announces the own uploads only.
  transfer::insert_shared_file(*cache_, shadow);
  shadow.file_id = std::string(32, 'e');
  transfer::insert_shared_file(*cache_, shadow);
  EXPECT_TRUE(call("clear_all_cached_transfers", json::Value::object()).value.is_null());
  for (int i = 0; i < 500 && deletes().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(deletes(), (std::vector<std::string>{old_id, kept}));
  control->closing->store(true);
}

}  // namespace
}  // namespace danvelo::commands
