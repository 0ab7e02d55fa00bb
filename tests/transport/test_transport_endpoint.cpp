// The local-network rule, the shared settings, and the accept loop on the in-memory twin: ready,
// refused attempts, admission limits, handing attempts on, bind failures and the end of the loop.
#include "transport/transport_endpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/async_task.h"
#include "net/quic/sim_quic.h"
#include "transport/transport_fixture.h"
#include "transport/transport_status.h"

namespace danvelo::transport {
namespace {
using ::testing::HasSubstr;
using base::Task;
using State = TransportSessionState;

TEST(TransportLanRule, AddressTable) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"10.255.0.1", true},     {"127.0.0.1", true},       {"169.254.10.20", true},  {"192.168.0.1", true},
      {"172.16.0.1", true},     {"172.31.255.254", true},  {"172.32.0.1", false},    {"172.15.0.1", false},
      {"192.169.0.1", false},   {"169.255.0.1", false},    {"100.64.0.1", false},    {"198.18.0.1", false},
      {"0.0.0.0", false},       {"224.0.0.251", false},    {"255.255.255.255", false}, {"8.8.8.8", false},
      {"::1", true},            {"fe80::1", true},         {"febf::1", true},        {"fc00::1", true},
      {"fdff::1", true},        {"fec0::1", false},        {"ff02::1", false},       {"2001:db8::1", false},
      {"::ffff:192.168.1.2", false}, {"::", false},
  };
  for (const auto& [text, lan] : cases) EXPECT_EQ(is_transport_lan_address(asio::ip::make_address(text)), lan) << text;
}

TEST(TransportEndpointConfig, SettingsAndNames) {
  auto c = transport_endpoint_config("0.0.0.0", 24816);
  EXPECT_EQ(c.alpn, "danvelo-transport/1");
  EXPECT_EQ(c.alpn.size(), 19u);
  EXPECT_EQ(c.certificate_name, "danvelo.local");
  EXPECT_EQ(c.socket_buffer_bytes, 8'388'608);
  const auto& t = c.transport;
  EXPECT_EQ(t.idle_timeout, std::chrono::milliseconds(10'000));
  EXPECT_EQ(t.keep_alive, std::chrono::milliseconds(1'000));
  EXPECT_EQ(t.initial_rtt, std::chrono::microseconds(5'000));
  EXPECT_EQ(t.max_bidi_streams, 8u);
  EXPECT_EQ(t.max_uni_streams, 16u);
  EXPECT_EQ(t.stream_receive_window, 2'097'152u);
  EXPECT_EQ(t.receive_window, 4'194'304u);
  EXPECT_EQ(t.send_window, 4'194'304u);
  EXPECT_EQ(t.datagram_receive_buffer, 65'536u);
  EXPECT_EQ(t.datagram_send_buffer, 65'536u);
}

TEST(TransportEndpointConfig, BuildErrorTexts) {
  using S = net::quic::EndpointError::Stage;
  const std::vector<std::pair<S, std::string>> cases = {
      {S::Certificate, "无法生成 QUIC 临时证书：e"},  {S::ServerTls, "无法配置 QUIC TLS 服务端：e"},
      {S::ClientTls, "QUIC TLS 客户端配置无效：e"},   {S::Socket, "无法创建高吞吐 UDP Socket：e"},
      {S::Bind, "无法监听 UDP 0.0.0.0:24816：e"},    {S::Endpoint, "无法初始化 QUIC 极速端点：e"},
  };
  for (const auto& [stage, text] : cases) EXPECT_EQ(endpoint_build_error_text({stage, "e"}, "0.0.0.0:24816"), text);
}

// An endpoint whose attempts claim another remote address (the twin's all come from 127.0.0.1).
class AddressedEndpoint final : public net::quic::Endpoint {
 public:
  AddressedEndpoint(std::shared_ptr<net::quic::Endpoint> inner, std::shared_ptr<std::string> ip) : inner_(std::move(inner)), ip_(std::move(ip)) {}
  Task<std::unique_ptr<net::quic::Incoming>> accept() override {
    auto in = co_await inner_->accept();
    if (!in) co_return nullptr;
    co_return std::make_unique<Addressed>(std::move(in), *ip_);
  }
  Task<base::Result<std::shared_ptr<net::quic::Connection>>> connect(std::string a, std::string n) override {
    return inner_->connect(std::move(a), std::move(n));
  }
  void close() override { inner_->close(); }
  uint16_t local_port() const override { return inner_->local_port(); }

 private:
  struct Addressed final : net::quic::Incoming {
    Addressed(std::unique_ptr<net::quic::Incoming> i, std::string ip) : inner(std::move(i)), ip(std::move(ip)) {}
    std::string remote_address() const override { return ip + ":40000"; }
    std::string remote_ip() const override { return ip; }
    Task<base::Result<std::shared_ptr<net::quic::Connection>>> accept() override { return inner->accept(); }
    void refuse() override { inner->refuse(); }
    std::unique_ptr<net::quic::Incoming> inner;
    std::string ip;
  };
  std::shared_ptr<net::quic::Endpoint> inner_;
  std::shared_ptr<std::string> ip_;
};

class AcceptLoopTest : public testing::TransportFixture {
 public:
  void start(uint16_t port = 0) {
    hooks_.run_incoming_session = [this](TransportServiceHandle, std::string id, std::unique_ptr<net::quic::Incoming> in) {
      std::lock_guard lock(mutex_);
      handed_.emplace_back(std::move(id), std::move(in));
    };
    TransportServiceOptions options;
    options.port = port;
    options.bind_address = "0.0.0.0";
    options.endpoint_factory = [this](const base::Executor& ex, const net::quic::EndpointConfig& c)
        -> std::expected<std::shared_ptr<net::quic::Endpoint>, net::quic::EndpointError> {
      auto e = net::quic::sim_endpoint(ex, c, net_);
      if (!e) return std::unexpected(e.error());
      return std::make_shared<AddressedEndpoint>(*e, ip_);
    };
    options.clock = &clock_;
    options.hooks = hooks_;
    service_ = start_transport_service(rt_.executor(), &app_, nullptr, pairing_, std::move(options));
  }
  template <class F>
  bool wait_until(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    for (int64_t i = 0; i < limit.count(); ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }
  std::shared_ptr<net::quic::Endpoint> server() {
    auto slot = service_->endpoint_slot.lock();
    return (*slot)->has_value() ? (**slot)->endpoint : nullptr;
  }
  base::Result<std::shared_ptr<net::quic::Connection>> dial() {
    net::quic::EndpointConfig c = transport_endpoint_config("0.0.0.0", 0);
    if (!client_) client_ = *net::quic::sim_endpoint(rt_.executor(), c, net_);
    return rt_.block_on(client_->connect("127.0.0.1:" + std::to_string(server()->local_port()), "danvelo.local"));
  }
  size_t handed() {
    std::lock_guard lock(mutex_);
    return handed_.size();
  }

  std::shared_ptr<net::quic::SimNetwork> net_ = std::make_shared<net::quic::SimNetwork>(&clock_);
  std::shared_ptr<net::quic::Endpoint> client_;
  std::shared_ptr<std::string> ip_ = std::make_shared<std::string>("192.168.1.9");
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::unique_ptr<net::quic::Incoming>>> handed_;
};

TEST_F(AcceptLoopTest, AdmitsLanAttemptsAndRefusesOthers) {
  start();
  ASSERT_TRUE(wait_until([&] { return server() != nullptr; }));
  EXPECT_TRUE(build_transport_status(*service_).endpoint_ready);
  EXPECT_EQ(endpoint_error_snapshot(*service_), std::nullopt);
  EXPECT_THAT(log(), HasSubstr("event=service_start udp_port=0 trust_store_ready=true"));
  EXPECT_THAT(log(), HasSubstr("event=endpoint_bind_start address=0.0.0.0:0"));
  EXPECT_THAT(log(), HasSubstr("event=endpoint_ready udp_port=0"));

  // A LAN attempt becomes an incoming record and goes to the incoming handshake unanswered.
  auto dialled = base::spawn(rt_.executor(), [](AcceptLoopTest* t) -> Task<bool> { co_return t->dial().has_value(); }(this));
  ASSERT_TRUE(wait_until([&] { return handed() == 1; }));
  std::string id;
  {
    std::lock_guard lock(mutex_);
    id = handed_[0].first;
    auto conn = rt_.block_on(handed_[0].second->accept());
    ASSERT_TRUE(conn);
  }
  EXPECT_TRUE(*rt_.block_on(dialled.join()));
  EXPECT_EQ(record(id).direction, TransportDirection::Incoming);
  EXPECT_EQ(record(id).remote_address, "192.168.1.9:40000");
  EXPECT_EQ(record(id).discovery_id, std::nullopt);
  EXPECT_THAT(log(), HasSubstr("event=incoming_accepted remote=192.168.1.9:40000"));

  // Outside the local network: CONNECTION_REFUSED, no record.
  *ip_ = "172.32.0.1";
  auto refused = dial();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("0x2"));
  EXPECT_THAT(log(), HasSubstr("event=incoming_refused remote=172.32.0.1:40000 reason=non_lan"));
  EXPECT_EQ(table_size(), 1u);

  // A second attempt from the address whose first is still unproven is refused without a record.
  *ip_ = "192.168.1.9";
  auto busy = dial();
  ASSERT_FALSE(busy);
  EXPECT_THAT(busy.error(), HasSubstr("0x2"));
  EXPECT_EQ(table_size(), 1u);

  // With eight authenticated sessions a ninth LAN attempt is logged as accepted, then refused without a record.
  *ip_ = "10.0.0.8";
  for (int i = 0; i < 8; ++i) put("busy" + std::to_string(i), State::Authenticated);
  auto full = dial();
  ASSERT_FALSE(full);
  EXPECT_THAT(full.error(), HasSubstr("0x2"));
  EXPECT_THAT(log(), HasSubstr("event=incoming_accepted remote=10.0.0.8:40000"));
  EXPECT_EQ(table_size(), 9u);
  EXPECT_EQ(handed(), 1u);

  // Closing the endpoint ends the loop.
  shutdown_transport_endpoint(*service_);
  ASSERT_TRUE(wait_until([&] { return endpoint_error_snapshot(*service_) == std::optional<std::string>("QUIC 端点已停止"); }));
  EXPECT_EQ(server(), nullptr);
  EXPECT_FALSE(build_transport_status(*service_).endpoint_ready);
  EXPECT_THAT(log(), HasSubstr("event=endpoint_stopped"));
}

// A port another program holds: the bind error stays as the endpoint error, the status names the
// port, and the loop binds as soon as the port is free.
TEST_F(AcceptLoopTest, APortInUseIsTriedAgainUntilItIsFree) {
  auto taken = net::quic::sim_endpoint(rt_.executor(), transport_endpoint_config("0.0.0.0", 0), net_);
  ASSERT_TRUE(taken);
  const uint16_t port = (*taken)->local_port();
  start(port);
  const std::string expected = "无法监听 UDP 0.0.0.0:" + std::to_string(port) + "：Address already in use (os error 98)";
  ASSERT_TRUE(wait_until([&] { return endpoint_error_snapshot(*service_) == std::optional<std::string>(expected); }));
  ASSERT_TRUE(wait_until([&] { return build_transport_status(*service_).ports_in_use == std::vector<uint16_t>{port}; }));
  EXPECT_EQ(server(), nullptr);
  EXPECT_THAT(log(), HasSubstr("event=endpoint_bind_failed error=" + expected));

  (*taken)->close();
  taken->reset();
  ASSERT_TRUE(wait_until([&] { return server() != nullptr; }, 3 * kBindRetryInterval)) << "the port was never bound";
  EXPECT_EQ(endpoint_error_snapshot(*service_), std::nullopt);
  EXPECT_TRUE(build_transport_status(*service_).ports_in_use.empty());
  EXPECT_EQ(server()->local_port(), port);
  auto bind_failures = [&] {
    const std::string text = log();
    size_t n = 0;
    for (size_t at = text.find("event=endpoint_bind_failed"); at != std::string::npos; at = text.find("event=endpoint_bind_failed", at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(bind_failures(), 1u) << "the same failure is logged once";
}

// A host that knocks as fast as it can gets a few lines a second; the held-back ones are counted
// in one summary line a second later; another source has its own share.
TEST_F(AcceptLoopTest, RefusedAttemptsAreLoggedAFewTimesASecondPerSource) {
  start();
  ASSERT_TRUE(wait_until([&] { return server() != nullptr; }));
  auto lines = [&](const std::string& needle) {
    const std::string text = log();
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  *ip_ = "172.32.0.1";
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(dial());
  EXPECT_EQ(lines("event=incoming_refused remote=172.32.0.1:40000 reason=non_lan"), kAttemptLinesPerSource);
  *ip_ = "172.32.0.2";
  ASSERT_FALSE(dial());
  EXPECT_EQ(lines("remote=172.32.0.2:40000"), 1u);

  clock_.advance(kSourceLogWindow);
  *ip_ = "172.32.0.1";
  ASSERT_FALSE(dial());
  EXPECT_THAT(log(), HasSubstr("event=log_lines_held_back count=" + std::to_string(20 - kAttemptLinesPerSource)));
  EXPECT_EQ(lines("remote=172.32.0.1:40000"), kAttemptLinesPerSource + 1);
}

TEST_F(AcceptLoopTest, WithoutATrustedStoreNoLoopStarts) {
  make_service(nullptr);
  pairing::PairingServiceOptions popts;
  pairing_ = std::make_shared<pairing::PairingService>(&app_, nullptr, nullptr, "123456789", popts);
  start();
  EXPECT_THAT(log(), HasSubstr("trust_store_ready=false"));
  EXPECT_EQ(endpoint_error_snapshot(*service_), "ERR_TRUSTED_STORE_UNAVAILABLE");
  EXPECT_EQ(server(), nullptr);
  EXPECT_THAT(log(), ::testing::Not(HasSubstr("endpoint_bind_start")));
}

}  // namespace
}  // namespace danvelo::transport
