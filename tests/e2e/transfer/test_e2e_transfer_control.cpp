// Two computers, A in dvh1 and B in dvh2, each the program's real services on its own Xvfb, A in
// control of B: B's download of a 256 MiB file from A leaves both runtimes to the session (the
// runtime thread of either host wakes for the download's end, not for its pieces), B keeps
// receiving A's heartbeats, and every pixel of motion made on A during another download reaches
// B's pointer.
#include <gtest/gtest.h>

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "support/two_host_test.h"
#include "tools/fake_input.h"

using namespace danvelo;
using namespace danvelo::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kFileBytes = 256ull * 1024 * 1024;
constexpr uint64_t kPieceBytes = 256 * 1024;  // what the server hands to its stream at a time

// Context switches of the process's runtime threads ("danvelo-runtime"): each is a wake-up.
uint64_t runtime_wakeups(pid_t pid) {
  uint64_t n = 0;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(base.c_str());
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string dir = base + "/" + e->d_name;
    std::ifstream comm(dir + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name != "danvelo-runtime") continue;
    std::ifstream status(dir + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        n += std::stoull(line.substr(line.find(':') + 1));
  }
  ::closedir(d);
  return n;
}

std::optional<double> motion_x(const std::string& line) {
  double x = 0, y = 0;
  if (std::sscanf(line.c_str(), "motion %lf %lf", &x, &y) != 2) return std::nullopt;
  return x;
}

class TransferBesideControl : public TwoHostTest {
 protected:
  TransferBesideControl() : TwoHostTest({.name = "transfer-control", .display_a = 590, .display_b = 610}) {}
  void TearDown() override {
    hands_.reset();  // before the X servers go
    TwoHostTest::TearDown();
  }
  std::unique_ptr<tools::PhysicalInput> hands_;
};

TEST_F(TransferBesideControl, ADownloadLeavesTheRuntimeToTheSession) {
  NetnsHost& a = *a_;
  NetnsHost& b = *b_;
  auto paired = pair_connect_right(a, b);
  ASSERT_TRUE(paired) << paired.error();
  auto started = a.invoke("start_remote_control", Json{{"sessionId", text(sessions_in(a, "authenticated")[0], "sessionId")}});
  ASSERT_TRUE(started) << started.error();
  ASSERT_EQ(text(*started, "phase"), "remote");
  auto hands = in_netns(a.netns(), [&] { return tools::PhysicalInput::open(a.display()); });
  ASSERT_TRUE(hands) << hands.error();
  hands_ = std::move(*hands);
  auto on_b = XiRecorder::start(b);
  ASSERT_TRUE(on_b) << "danvelo-xi-record did not start on B";

  const fs::path source = root_ / "offered.bin";
  {
    std::ofstream out(source, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
    for (uint64_t i = 0; i < kFileBytes / block.size(); ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  auto added = a.invoke("upload_files_to_cache", Json{{"paths", Json::array({source.string()})}});
  ASSERT_TRUE(added && added->size() == 1);
  const std::string id = text((*added)[0], "fileId");
  ASSERT_TRUE(eventually([&] {
    auto files = b.invoke("get_cached_transfers");
    if (!files || !files->is_array()) return false;
    for (const auto& f : *files)
      if (text(f, "fileId") == id) return true;
    return false;
  }, 10s));
  const fs::path downloads = root_ / "b-downloads";
  auto download = [&] {
    auto saved = b.invoke("save_transfer_file",
                          Json{{"fileId", id}, {"uploaderDeviceId", paired->a_device}, {"targetDir", downloads.string()}, {"askLocation", false}});
    if (saved && saved->is_string()) {
      std::error_code ec;
      const bool whole = fs::file_size(saved->get<std::string>(), ec) == kFileBytes;
      fs::remove(saved->get<std::string>(), ec);
      if (!whole) return base::Result<Json>(base::fail("the download is not whole"));
    }
    return saved;
  };

  // 1. The runtimes see the download's end, not its pieces; B hears A's heartbeats throughout.
  const uint64_t a0 = runtime_wakeups(a.process().pid()), b0 = runtime_wakeups(b.process().pid());
  const uint64_t frames0 = reliable_frames_received(b);
  const auto t0 = std::chrono::steady_clock::now();
  auto saved = download();
  ASSERT_TRUE(saved) << saved.error();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const uint64_t pieces = kFileBytes / kPieceBytes;
  const uint64_t a_woke = runtime_wakeups(a.process().pid()) - a0, b_woke = runtime_wakeups(b.process().pid()) - b0;
  EXPECT_LT(a_woke, pieces / 4) << "A's runtime woke for the pieces it served";
  EXPECT_LT(b_woke, pieces / 4) << "B's runtime woke for the pieces it received";
  // A Heartbeat every 250 ms, and B answers A's: at least two frames a second of the download.
  EXPECT_GE(reliable_frames_received(b) - frames0, static_cast<uint64_t>(2 * seconds)) << seconds << " s";

  // 2. Every pixel moved on A while B downloads again reaches B's pointer.
  on_b->clear();
  hands_->move(1, 0);
  hands_->sync();
  std::optional<double> x0;
  ASSERT_TRUE(on_b->wait_for([&](const std::string& l) { return (x0 = motion_x(l)).has_value(); }, 3s)) << "no motion reached B";
  auto running = std::async(std::launch::async, download);
  int moves = 0;
  while (moves < 400 && running.wait_for(2ms) != std::future_status::ready) {
    hands_->move(1, 0);
    ++moves;
  }
  hands_->sync();
  auto again = running.get();
  ASSERT_TRUE(again) << again.error();
  EXPECT_GT(moves, 0);
  std::optional<double> last;
  EXPECT_TRUE(on_b->wait_for([&](const std::string& l) {
    if (auto x = motion_x(l)) last = x;
    return last && *last == *x0 + moves;
  }, 5s)) << "B's pointer at " << (last ? *last : -1) << ", not " << *x0 + moves;
  EXPECT_EQ(text(*a.invoke("sharing_status"), "phase"), "remote");
}

}  // namespace
