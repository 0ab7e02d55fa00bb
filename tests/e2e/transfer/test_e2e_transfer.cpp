// Two computers, A in dvh1 and B in dvh2, each the program's real network services: A offers a
// file, B lists it and downloads it byte for byte from A's transfer endpoint, a larger download
// is cancelled mid-way, and once A has forgotten B, B's download is refused. A second run kills
// A mid-download: B's download fails as soon as B's session with A has ended, and succeeds once
// A is back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cstdlib>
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
  base::Result<Json> save(NetnsHost& h, const std::string& id, const std::string& uploader, const fs::path& folder) {
    return h.invoke("save_transfer_file",
                    Json{{"fileId", id}, {"uploaderDeviceId", uploader}, {"targetDir", folder.string()}, {"askLocation", false}});
  }
};

// A shell command inside a host's namespace; its exit status.
int in_host(const NetnsHost& h, const std::string& command) { return std::system(("ip netns exec " + h.netns() + " " + command).c_str()); }

uintmax_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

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

TEST_F(TwoComputersSharingFiles, AKilledUploaderEndsTheDownloadWithItsSession) {
  NetnsHost& a = *a_;
  NetnsHost& b = *b_;
  auto paired = pair_hosts(a, b);
  ASSERT_TRUE(paired) << paired.error();
  auto connected = connect_paired(a, b, *paired);
  ASSERT_TRUE(connected) << connected.error();

  // A sends at 40 Mbit/s, so the 48 MiB download is still running when A dies.
  const std::string content = pattern(48u * 1024 * 1024, 5);
  const std::string id = upload("vanishing.bin", content);
  ASSERT_TRUE(eventually([&] { return listed(b, id).has_value(); }, 10s)) << "B does not list A's file";
  ASSERT_EQ(in_host(a, "tc qdisc add dev eth0 root tbf rate 40mbit burst 32kb latency 100ms"), 0) << "cannot shape A's link";
  const fs::path downloads = root_ / "b-downloads";
  const fs::path partial = downloads / ("vanishing.part_" + id.substr(0, 8));
  auto running = std::async(std::launch::async, [&] { return save(b, id, paired->a_device, downloads); });
  ASSERT_TRUE(eventually([&] { return size_or_zero(partial) >= 4u * 1024 * 1024; }, 20s)) << "the download did not get going";
  ASSERT_NE(running.wait_for(0s), std::future_status::ready) << "the download ended before A was killed";
  a.kill_hard();

  // B's session with A ends at its idle timeout; the download ends with it, not at its own.
  // The download is read before the session: one that ended just after its session is then never
  // taken for one that ended while the session was still authenticated.
  bool session_ended = false;
  ASSERT_TRUE(eventually([&] {
    const bool download_ended = running.wait_for(0s) == std::future_status::ready;
    if (!sessions_in(b, "authenticated").empty()) return download_ended;
    session_ended = true;
    return true;
  }, 30s)) << "B's session with A never ended";
  ASSERT_TRUE(session_ended) << "the download ended while B's session with A was still authenticated";
  ASSERT_EQ(running.wait_for(15s), std::future_status::ready) << "the download outlived B's session with A";
  auto failed = running.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "ERR_TRANSFER_PEER_DISCONNECTED");
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(downloads / "vanishing.bin"));

  // A is back (its link no longer shaped): the same save lands byte for byte.
  ASSERT_EQ(in_host(a, "tc qdisc del dev eth0 root"), 0);
  ASSERT_TRUE(a.restart());
  std::optional<Json> b_seen;
  ASSERT_TRUE(eventually([&] { return (b_seen = neighbour(a, paired->b_device)).has_value(); }, 20s, 100ms)) << "A does not list B again";
  ASSERT_TRUE(a.invoke("connect_transport", Json{{"discoveryId", text(*b_seen, "id")}}));
  ASSERT_TRUE(eventually([&] { return sessions_in(a, "authenticated").size() == 1 && sessions_in(b, "authenticated").size() == 1; }, 10s));
  ASSERT_TRUE(eventually([&] { return listed(b, id).has_value(); }, 10s)) << "B does not list A's file again";
  auto saved = save(b, id, paired->a_device, downloads);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(fs::path(saved->get<std::string>()), downloads / "vanishing.bin");
  EXPECT_TRUE(read_all(saved->get<std::string>()) == content) << "the downloaded bytes differ";
}

}  // namespace
