#pragma once
// A transport service on a manual clock with a recording application, a trusted store and a
// pairing service, built without starting its tasks. Logs go to a temporary folder.
#include <gtest/gtest.h>

#include "base/async_pool.h"

#include "base/clock.h"
#include "diagnostics/log.h"
#include "pairing/pairing_service.h"
#include "pairing/trusted_store.h"
#include "platform/files.h"
#include "platform/sim/sim_platform.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"
#include "transport/transport_service.h"

namespace danvelo::transport::testing {

inline constexpr uint64_t kNow = 1'700'000'000'000;

// A connection that records how it was closed.
class FakeConnection final : public net::quic::Connection {
 public:
  base::Task<base::Result<net::quic::BiStream>> open_bi() override { co_return base::fail("unsupported"); }
  base::Task<base::Result<std::unique_ptr<net::quic::SendStream>>> open_uni() override { co_return base::fail("unsupported"); }
  base::Task<base::Result<net::quic::BiStream>> accept_bi() override { co_return base::fail("unsupported"); }
  base::Task<base::Result<std::unique_ptr<net::quic::RecvStream>>> accept_uni() override { co_return base::fail("unsupported"); }
  std::expected<void, net::quic::DatagramError> send_datagram(std::span<const uint8_t>) override {
    return std::unexpected(net::quic::DatagramError::Unsupported);
  }
  base::Task<base::Result<net::quic::Bytes>> read_datagram() override { co_return base::fail("unsupported"); }
  size_t max_datagram_size() const override { return 0; }
  void close(uint64_t code, std::string_view reason) override {
    if (!closed_with) closed_with = CloseCode{code, std::string(reason)};
  }
  base::Task<net::quic::CloseInfo> closed() override { co_return net::quic::CloseInfo{}; }
  std::optional<net::quic::CloseInfo> close_info() const override { return std::nullopt; }
  base::Result<net::quic::Bytes> export_keying_material(std::string_view, std::span<const uint8_t>, size_t) const override {
    return base::fail("unsupported");
  }
  std::chrono::nanoseconds rtt() const override { return rtt_value; }
  uint64_t stable_id() const override { return 1; }
  std::string remote_address() const override { return "192.168.1.20:24816"; }

  struct CloseCode {
    uint64_t code;
    std::string reason;
    bool operator==(const CloseCode&) const = default;
  };
  std::optional<CloseCode> closed_with;
  std::chrono::nanoseconds rtt_value{std::chrono::microseconds(1500)};
};

// A handle of a control-channel type that the library only forwards to its hooks: an opaque
// non-null pointer the hooks under test never look through.
template <class T>
std::shared_ptr<T> stand_in() {
  auto owner = std::make_shared<uint64_t>(0);
  return std::shared_ptr<T>(owner, reinterpret_cast<T*>(owner.get()));
}

// Handles with a fake connection and a fresh metrics store.
inline SessionHandles fake_handles(std::shared_ptr<FakeConnection>* connection = nullptr) {
  auto c = std::make_shared<FakeConnection>();
  if (connection) *connection = c;
  return SessionHandles{c, nullptr, nullptr, std::make_shared<SessionMetrics>()};
}

class TransportFixture : public ::testing::Test {
 public:
  void SetUp() override {
    sim_ = platform::sim::install_sim_platform();
    sim_.env->set("CHRONIK_DIR", (dir_.path() / "logs").string());
    diagnostics::reset_logging_for_test();
    auto store = pairing::load_trusted_store(dir_.path());
    ASSERT_TRUE(store);
    store_ = *store;
    make_service(store_);
  }
  void TearDown() override {
    service_.reset();
    pairing_.reset();
    diagnostics::reset_logging_for_test();
    platform::reset();
  }

  void make_service(std::shared_ptr<pairing::TrustedDeviceStore> store, TransportServiceOptions options = {}) {
    pairing::PairingServiceOptions popts;
    popts.clock = &clock_;
    pairing_ = std::make_shared<pairing::PairingService>(&app_, nullptr, std::move(store), "123456789", popts);
    options.clock = &clock_;
    options.hooks = hooks_;
    service_ = std::make_shared<TransportService>(rt_.executor(), &app_, nullptr, pairing_, std::move(options));
  }

  std::string log() const { return platform::read_file(dir_.path() / "logs" / "app" / "app.log").value_or(""); }
  size_t status_events() { return app_.emitter.count(kStatusEvent); }

  // Puts a record straight into the table.
  TransportSession& put(std::string id, TransportSessionState state, uint64_t created = kNow,
                        std::optional<std::string> device = std::nullopt,
                        TransportDirection direction = TransportDirection::Outgoing) {
    TransportSession s;
    s.session_id = id;
    s.state = state;
    s.direction = direction;
    s.remote_address = "192.168.1.20:24816";
    s.created_at_millis = created;
    s.remote_device_id = std::move(device);
    auto table = service_->sessions.lock();
    return (*table)->insert_or_assign(id, s).first->second;
  }
  bool has(const std::string& id) { return (*service_->sessions.lock())->contains(id); }
  size_t table_size() { return (*service_->sessions.lock())->size(); }
  TransportSession record(const std::string& id) { return (*service_->sessions.lock())->at(id); }
  void put_live(const std::string& id, SessionHandles handles) {
    (*service_->live.lock())->insert_or_assign(id, handles);
    service_->live_added.notify_all();
  }
  bool is_live(const std::string& id) { return (*service_->live.lock())->contains(id); }

  ::danvelo::testing::TempDir dir_;
  platform::sim::SimPlatform sim_;
  base::ManualClock clock_{static_cast<int64_t>(kNow) * 1000};
  ::danvelo::testing::RecordingApp app_;
  base::Runtime rt_{2};
  TransportHooks hooks_;
  std::shared_ptr<pairing::TrustedDeviceStore> store_;
  pairing::PairingServiceHandle pairing_;
  TransportServiceHandle service_;
};

}  // namespace danvelo::transport::testing
