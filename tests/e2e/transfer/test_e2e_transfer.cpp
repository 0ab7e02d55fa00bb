// Two computers, A in dvh1 and B in dvh2, each the program's real network services: A offers a
// file, B lists it and downloads it byte for byte from A's transfer endpoint, a larger download
// is cancelled mid-way, and once A has forgotten B, B's download is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "support/two_host_test.h"

using namespace danvelo;
using namespace danvelo::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string pattern(size_t n, uint8_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) & 0xff);
  return s;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// B's listing entry of the file id, if B lists it.
std::optional<Json> listed(const NetnsHost& h, const std::string& file_id) {
  auto files = h.invoke("get_cached_transfers");
  if (!files || !files->is_array()) return std::nullopt;
  for (const auto& f : *files)
    if (text(f, "fileId") == file_id) return f;
  return std::nullopt;
}

class TwoComputersSharingFiles : public TwoHostTest {
 protected:
  TwoComputersSharingFiles() : TwoHostTest({.name = "transfer", .display_a = 510, .display_b = 530, .xvfb = false}) {}
  // A's upload of `content`; its file id.
  std::string upload(const std::string& name, const std::string& content) {
    const fs::path source = root_ / "src" / name;
    fs::create_directories(source.parent_path());
    std::ofstream(source, std::ios::binary) << content;
    auto added = a_->invoke("upload_files_to_cache", Json{{"paths", Json::array({source.string()})}});
    EXPECT_TRUE(added && added->size() == 1) << (added ? base::json::dump_compact(*added) : added.error());
    return added && added->size() == 1 ? text((*added)[0], "fileId") : std::string();
  }

};

TEST_F(TwoComputersSharingFiles, OfferListDownloadCancelAndRevoke) {
  NetnsHost& a = *a_;
  NetnsHost& b = *b_;
  auto paired = pair_hosts(a, b);
  ASSERT_TRUE(paired) << paired.error();
  auto connected = connect_paired(a, b, *paired);
  ASSERT_TRUE(connected) << connected.error();

  // 1. A's upload reaches B's list, as A's, without A's paths.
  const std::string content = pattern(3 * 1024 * 1024 + 11, 9);
  const std::string id = upload("report.bin", content);
  std::optional<Json> entry;
  ASSERT_TRUE(eventually([&] { return (entry = listed(b, id)).has_value(); }, 10s)) << "B does not list A's file";
  EXPECT_EQ(text(*entry, "uploaderDeviceId"), paired->a_device);
  EXPECT_EQ(text(*entry, "cachePath"), "");
  EXPECT_EQ(text(*entry, "sourcePath"), "");

  // 2. B downloads it byte for byte.
  const fs::path downloads = root_ / "b-downloads";
  auto saved = b.invoke("save_transfer_file", Json{{"fileId", id}, {"uploaderDeviceId", paired->a_device}, {"targetDir", downloads.string()}, {"askLocation", false}});
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_TRUE(saved->is_string());
  EXPECT_EQ(fs::path(saved->get<std::string>()), downloads / "report.bin");
  EXPECT_TRUE(read_all(saved->get<std::string>()) == content) << "the downloaded bytes differ";

  // 3. A large download cancelled while it runs leaves no file behind.
  const std::string big = upload("big.bin", pattern(256u * 1024 * 1024, 3));
  ASSERT_TRUE(eventually([&] { return listed(b, big).has_value(); }, 10s));
  auto running = std::async(std::launch::async, [&] {
    return b.invoke("save_transfer_file", Json{{"fileId", big}, {"uploaderDeviceId", paired->a_device}, {"targetDir", downloads.string()}, {"askLocation", false}});
  });
  bool cancelled = false;
  ASSERT_TRUE(eventually([&] {
    auto r = b.invoke("cancel_transfer_download", Json{{"fileId", big}, {"uploaderDeviceId", paired->a_device}});
    return cancelled = r && *r == true;
  }, 10s, 5ms));
  auto stopped = running.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "ERR_USER_CANCELLED");
  EXPECT_FALSE(fs::exists(downloads / "big.bin"));
  EXPECT_FALSE(fs::exists(downloads / ("big.part_" + big.substr(0, 8))));

  // 4. A forgets B: B's next download is refused.
  ASSERT_TRUE(a.invoke("delete_trusted_device", Json{{"deviceId", paired->b_device}}));
  ASSERT_TRUE(eventually([&] { return active_count(a) == 0 && active_count(b) == 0; }, 5s));
  auto refused = b.invoke("save_transfer_file", Json{{"fileId", id}, {"uploaderDeviceId", paired->a_device}, {"targetDir", downloads.string()}, {"askLocation", false}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "ERR_TRANSPORT_NO_ACTIVE_SESSION");
}

}  // namespace
