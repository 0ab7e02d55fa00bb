// The peer transport on the real QUIC backend over 127.0.0.1: channel binding and both identity
// proofs, the verifier and ALPN, throw-away certificates, bind failures and the end of the loop.
#include <gmock/gmock.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/async_task.h"
#include "net/quic/quic_tls.h"
#include "platform/sim/sim_key_protection.h"
#include "transport/transport_auth.h"
#include "transport/transport_endpoint.h"
#include "transport/transport_fixture.h"
#include "transport/transport_status.h"
#include "support/held_udp_port.h"

namespace danvelo::transport {
namespace {
using ::testing::HasSubstr;
using base::Task;
using net::quic::Connection;
using net::quic::Endpoint;

class LoopbackTest : public testing::TransportFixture {
 public:
  std::shared_ptr<Endpoint> endpoint(net::quic::EndpointConfig c) {
    auto e = net::quic::make_endpoint(rt_.executor(), c);
    EXPECT_TRUE(e) << (e ? "" : e.error().text);
    return e ? *e : nullptr;
  }
  std::shared_ptr<Endpoint> transport_endpoint() {
    auto built = build_transport_endpoint(rt_.executor(), {}, "127.0.0.1", 0);
    EXPECT_TRUE(built) << (built ? "" : built.error());
    return built ? built->endpoint : nullptr;
  }
  // Dials `server` from `client`; (client end, server end or null).
  std::pair<base::Result<std::shared_ptr<Connection>>, std::shared_ptr<Connection>> connect(std::shared_ptr<Endpoint> server,
                                                                                             std::shared_ptr<Endpoint> client) {
    auto accepted = base::spawn(rt_.executor(), [](std::shared_ptr<Endpoint> s) -> Task<std::shared_ptr<Connection>> {
      auto in = co_await s->accept();
      if (!in) co_return nullptr;
      auto c = co_await in->accept();
      co_return c ? *c : nullptr;
    }(server));
    auto c = rt_.block_on(client->connect("127.0.0.1:" + std::to_string(server->local_port()), std::string(kTransportServerName)));
    auto s = rt_.block_on(accepted.join());
    return {std::move(c), s ? *s : nullptr};
  }
  template <class F>
  bool wait_until(F done, int ms = 5000) {
    for (int i = 0; i < ms; ++i) {
      if (done()) return true;  // as soon as seen: a later look may find it passed
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }
};

struct Device {
  ::danvelo::testing::TempDir dir;
  std::shared_ptr<identity::IdentityStore> identity;
  std::shared_ptr<pairing::TrustedDeviceStore> store;
  explicit Device(const base::Clock& clock) {
    platform::sim::SimKeyProtection protection;
    identity = std::make_shared<identity::IdentityStore>(*identity::load_or_create_identity(dir.path(), protection, clock));
    store = *pairing::load_trusted_store(dir.path());
  }
  pairing::PublicKeyBytes key() const { return identity::device_public_identity(*identity)->public_key; }
};

TEST_F(LoopbackTest, ChannelBindingAgreesAndBothProofsPass) {
  Device a(clock_), b(clock_);
  // Each is named as it paired: the name its proof says is the one the other's record holds.
  ASSERT_TRUE(identity::rename_identity(*a.identity, "Alpha"));
  ASSERT_TRUE(identity::rename_identity(*b.identity, "Bravo"));
  ASSERT_TRUE(pairing::save_trusted_device(*a.store, b.key(), "Bravo", 1));
  ASSERT_TRUE(pairing::save_trusted_device(*b.store, a.key(), "Alpha", 1));
  auto server = transport_endpoint();
  auto client = transport_endpoint();
  auto [c, s] = connect(server, client);
  ASSERT_TRUE(c && *c && s) << (c ? "" : c.error());
  auto bc = export_channel_binding(**c);
  auto bs = export_channel_binding(*s);
  ASSERT_TRUE(bc && bs);
  EXPECT_EQ(*bc, *bs);

  auto responder = base::spawn(rt_.executor(), [](std::shared_ptr<Connection> conn, Device* d) -> Task<AuthResult<AuthenticatedPeer>> {
    co_return co_await authenticate_as_responder(*conn, *d->identity, *d->store);
  }(s, &b));
  auto initiator = rt_.block_on([](std::shared_ptr<Connection> conn, Device* d) -> Task<AuthResult<AuthenticatedPeer>> {
    co_return co_await authenticate_as_initiator(*conn, *d->identity, *d->store);
  }(*c, &a));
  auto answered = *rt_.block_on(responder.join());
  ASSERT_TRUE(initiator) << format_transport_auth_error(initiator.error());
  ASSERT_TRUE(answered) << format_transport_auth_error(answered.error());
  EXPECT_EQ(initiator->display_name, "Bravo");
  EXPECT_EQ(answered->display_name, "Alpha");
}

TEST_F(LoopbackTest, VerifierAcceptsAnyCertificateButOnlyOurProtocol) {
  auto server = transport_endpoint();
  // A server whose certificate names someone else still completes the handshake.
  auto other_name = transport_endpoint_config("127.0.0.1", 0);
  other_name.certificate_name = "someone.else";
  auto odd = endpoint(other_name);
  auto client = transport_endpoint();
  auto [c, s] = connect(odd, client);
  EXPECT_TRUE(c && *c && s);

  auto wrong = transport_endpoint_config("127.0.0.1", 0);
  wrong.alpn = "danvelo-transport/2";
  auto stranger = endpoint(wrong);
  auto [c2, s2] = connect(server, stranger);
  EXPECT_FALSE(c2);
  EXPECT_EQ(s2, nullptr);
}

TEST(TransportCertificates, EveryStartMakesANewKey) {
  auto key_id = [] {
    auto creds = net::quic::TlsCredentials::self_signed(std::string(kTransportServerName));
    EXPECT_TRUE(creds);
    gnutls_datum_t der{};
    EXPECT_EQ(gnutls_certificate_get_crt_raw((*creds)->get(), 0, 0, &der), 0);
    gnutls_x509_crt_t crt;
    gnutls_x509_crt_init(&crt);
    EXPECT_EQ(gnutls_x509_crt_import(crt, &der, GNUTLS_X509_FMT_DER), 0);
    std::vector<unsigned char> id(64);
    size_t size = id.size();
    EXPECT_EQ(gnutls_x509_crt_get_key_id(crt, 0, id.data(), &size), 0);
    gnutls_x509_crt_deinit(crt);
    id.resize(size);
    return id;
  };
  EXPECT_NE(key_id(), key_id());
}

TEST_F(LoopbackTest, APortInUseGivesTheBindErrorUntilItIsFree) {
  ::danvelo::testing::HeldUdpPort held("127.0.0.1");
  const uint16_t port = held.port();
  ASSERT_NE(port, 0);

  TransportServiceOptions taken;
  taken.bind_address = "127.0.0.1";
  taken.port = port;
  taken.clock = &clock_;
  service_ = start_transport_service(rt_.executor(), &app_, nullptr, pairing_, taken);
  const std::string expected = "无法监听 UDP 127.0.0.1:" + std::to_string(port) + "：Address already in use (os error 98)";
  EXPECT_TRUE(wait_until([&] { return endpoint_error_snapshot(*service_) == std::optional<std::string>(expected); }))
      << endpoint_error_snapshot(*service_).value_or("none");
  EXPECT_EQ(build_transport_status(*service_).ports_in_use, std::vector<uint16_t>{port});
  // The error is set just before its status goes out: wait for that status, then every status that
  // went out with the error names the port that causes it.
  auto with_error = [&] {
    std::vector<base::json::Value> found;
    for (const auto& [name, payload] : app_.emitter.events())
      if (name == kStatusEvent && payload["endpointError"] == expected) found.push_back(payload);
    return found;
  };
  EXPECT_TRUE(wait_until([&] { return !with_error().empty(); })) << "no status went out with the error";
  for (const auto& payload : with_error())
    EXPECT_EQ(payload["portsInUse"], base::json::Value::array({port})) << payload.dump();
  // Once the other program lets go of the port the endpoint binds it.
  held.release();
  EXPECT_TRUE(wait_until([&] { return build_transport_status(*service_).endpoint_ready; }, 15000)) << "never bound once free";
  EXPECT_EQ(endpoint_error_snapshot(*service_), std::nullopt);
  EXPECT_TRUE(build_transport_status(*service_).ports_in_use.empty());
  shutdown_transport_endpoint(*service_);

  TransportServiceOptions free;
  free.bind_address = "127.0.0.1";
  free.port = 0;
  free.clock = &clock_;
  service_ = start_transport_service(rt_.executor(), &app_, nullptr, pairing_, free);
  ASSERT_TRUE(wait_until([&] { return build_transport_status(*service_).endpoint_ready; }));
  shutdown_transport_endpoint(*service_);
  EXPECT_TRUE(wait_until([&] { return endpoint_error_snapshot(*service_) == std::optional<std::string>("QUIC 端点已停止"); }));
  EXPECT_FALSE(build_transport_status(*service_).endpoint_ready);
}

}  // namespace
}  // namespace danvelo::transport
