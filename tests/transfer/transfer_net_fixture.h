#pragma once
// A transfer cache in a temporary folder with the sim platform and logs, a runtime, and
// connected pairs on the in-memory QUIC twin.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/async_pool.h"
#include "base/async_task.h"
#include "diagnostics/log.h"
#include "net/quic/sim_quic.h"
#include "platform/files.h"
#include "platform/sim/sim_platform.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"
#include "transfer/file_hash.h"
#include "transfer/transfer_cache.h"

namespace danvelo::transfer::testing {

namespace fs = std::filesystem;
using base::Task;
using net::quic::Connection;

inline std::string pattern(size_t n, uint8_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) & 0xff);
  return s;
}

inline void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

inline std::string read_all(const fs::path& p) { return platform::read_file(p).value_or("<missing>"); }

class TransferNetFixture : public ::testing::Test {
 public:
  void SetUp() override {
    sim_ = platform::sim::install_sim_platform();
    sim_.env->set("CHRONIK_DIR", (dir_.path() / "logs").string());
    diagnostics::reset_logging_for_test();
    auto cache = load_transfer_cache(dir_.path() / "appdata");
    ASSERT_TRUE(cache);
    cache_ = *cache;
  }
  void TearDown() override {
    rt_.stop();
    diagnostics::reset_logging_for_test();
    platform::reset();
  }

  std::string log() const { return platform::read_file(dir_.path() / "logs" / "app" / "app.log").value_or(""); }

  // An own upload of `content` under the name `name`.
  TransferFileInfo upload(const std::string& name, const std::string& content) {
    const fs::path source = dir_.path() / "src" / name;
    write_file(source, content);
    auto info = copy_into_cache(*cache_, source.string(), "kv-own", "Own");
    EXPECT_TRUE(info) << (info ? "" : info.error());
    return *info;
  }

  // A connected pair on the twin: (dialler's end, acceptor's end).
  std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>> connect() {
    net::quic::EndpointConfig c;
    c.alpn = "danvelo-transfer/1";
    if (!server_) server_ = *net::quic::sim_endpoint(rt_.executor(), c, net_);
    if (!client_) client_ = *net::quic::sim_endpoint(rt_.executor(), c, net_);
    auto accepted = base::spawn(rt_.executor(), [](std::shared_ptr<net::quic::Endpoint> s) -> Task<base::Result<std::shared_ptr<Connection>>> {
      auto in = co_await s->accept();
      if (!in) co_return base::fail("closed");
      co_return co_await in->accept();
    }(server_));
    auto client = rt_.block_on(client_->connect("127.0.0.1:" + std::to_string(server_->local_port()), "danvelo.transfer"));
    auto server = rt_.block_on(accepted.join());
    EXPECT_TRUE(client && server && *server);
    return {*client, **server};
  }

  template <class F>
  bool wait_until(F done) {
    for (int i = 0; i < 5000; ++i) {
      if (done()) return true;  // as soon as seen: a later look may find it passed
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }

  ::danvelo::testing::TempDir dir_;
  platform::sim::SimPlatform sim_;
  std::shared_ptr<TransferCache> cache_;
  ::danvelo::testing::RecordingApp app_;
  base::Runtime rt_{2};
  std::shared_ptr<net::quic::SimNetwork> net_ = std::make_shared<net::quic::SimNetwork>();
  std::shared_ptr<net::quic::Endpoint> server_, client_;
};

}  // namespace danvelo::transfer::testing
