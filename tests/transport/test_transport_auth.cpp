// Identity proofs: transcript layout, the JSON writer and reader, frames, the verification order,
// and whole exchanges on the in-memory QUIC twin (including a replay on a second connection).
#include "transport/transport_auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "base/async_pool.h"
#include "base/async_task.h"
#include "identity/device_id.h"
#include "net/quic/sim_quic.h"
#include "pairing/protocol_identity.h"
#include "platform/sim/sim_key_protection.h"
#include "support/temp_dir.h"
#include "transport/auth_labels.h"
#include "transport/peer_name.h"

namespace danvelo::transport {
namespace {
using ::testing::HasSubstr;
using ::testing::StartsWith;
using base::Task;
using net::quic::Connection;
using pairing::PairingRole;

struct Device {
  ::danvelo::testing::TempDir dir;
  std::shared_ptr<identity::IdentityStore> identity;
  std::shared_ptr<pairing::TrustedDeviceStore> store;
  pairing::PublicKeyBytes key{};
};

class TransportAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto [d, name] : {std::pair{&a_, "Alpha"}, std::pair{&b_, "Bravo"}, std::pair{&stranger_, "Stranger"}}) {
      platform::sim::SimKeyProtection protection;
      auto id = identity::load_or_create_identity(d->dir.path(), protection, clock_);
      ASSERT_TRUE(id);
      d->identity = std::make_shared<identity::IdentityStore>(*id);
      ASSERT_TRUE(identity::rename_identity(*d->identity, name));
      d->key = identity::device_public_identity(*d->identity)->public_key;
      d->store = *pairing::load_trusted_store(d->dir.path());
    }
    a_id_ = pairing::save_trusted_device(*b_.store, a_.key, "Alpha", 1)->device_id;
    b_id_ = pairing::save_trusted_device(*a_.store, b_.key, "Bravo", 1)->device_id;
  }

  template <class T>
  T run(Task<T> t) {
    return rt_.block_on(std::move(t));
  }

  // A connected pair on the twin: (dialler's end, acceptor's end).
  std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>> connect() {
    net::quic::EndpointConfig c;
    c.alpn = "danvelo-transport/1";
    if (!server_) server_ = *net::quic::sim_endpoint(rt_.executor(), c, net_);
    if (!client_) client_ = *net::quic::sim_endpoint(rt_.executor(), c, net_);
    auto accepted = base::spawn(rt_.executor(), [](std::shared_ptr<net::quic::Endpoint> s) -> Task<base::Result<std::shared_ptr<Connection>>> {
      auto in = co_await s->accept();
      if (!in) co_return base::fail("closed");
      co_return co_await in->accept();
    }(server_));
    auto client = run(client_->connect("127.0.0.1:" + std::to_string(server_->local_port()), "danvelo.local"));
    auto server = run(accepted.join());
    EXPECT_TRUE(client && server && *server);
    return {*client, **server};
  }

  // Both sides at once.
  std::pair<AuthResult<AuthenticatedPeer>, AuthResult<AuthenticatedPeer>> exchange(Device& dialler, Device& acceptor) {
    auto [c, s] = connect();
    auto responder = base::spawn(rt_.executor(), [](std::shared_ptr<Connection> conn, Device* d) -> Task<AuthResult<AuthenticatedPeer>> {
      co_return co_await authenticate_as_responder(*conn, *d->identity, *d->store);
    }(s, &acceptor));
    auto initiator = run([](std::shared_ptr<Connection> conn, Device* d) -> Task<AuthResult<AuthenticatedPeer>> {
      co_return co_await authenticate_as_initiator(*conn, *d->identity, *d->store);
    }(c, &dialler));
    return {initiator, *run(responder.join())};
  }

  IdentityProof signed_proof(Device& d, const ChannelBinding& binding, PairingRole role) {
    return *create_identity_proof(*d.identity, binding, role);
  }

  base::ManualClock clock_;
  base::Runtime rt_{2};
  std::shared_ptr<net::quic::SimNetwork> net_ = std::make_shared<net::quic::SimNetwork>(&clock_);
  std::shared_ptr<net::quic::Endpoint> server_, client_;
  Device a_, b_, stranger_;
  std::string a_id_, b_id_;
};

ChannelBinding binding_of(uint8_t fill) {
  ChannelBinding b{};
  b.fill(fill);
  return b;
}

TEST(TransportAuthLabels, TranscriptLayout) {
  std::array<uint8_t, 32> key{}, nonce{};
  key.fill(0xAA);
  nonce.fill(0xBB);
  auto t = build_auth_transcript(binding_of(0x11), PairingRole::Responder, key, nonce);
  EXPECT_TRUE(std::equal(kAuthTranscriptDomain.begin(), kAuthTranscriptDomain.end(), t.begin()));
  EXPECT_EQ(t[25], 0);
  EXPECT_EQ(t[26], 0x11);
  EXPECT_EQ(t[57], 0x11);
  EXPECT_EQ(t[58], 2);
  EXPECT_EQ(t[59], 0xAA);
  EXPECT_EQ(t[90], 0xAA);
  EXPECT_EQ(t[91], 0xBB);
  EXPECT_EQ(t[122], 0xBB);
  EXPECT_EQ(build_auth_transcript(binding_of(0), PairingRole::Initiator, key, nonce)[58], 1);
}

TEST(TransportAuthJson, WriterIsCompactInFieldOrder) {
  IdentityProof p;
  p.role = PairingRole::Responder;
  p.public_key = {0, 255};
  p.nonce = {7};
  p.signature = {};
  EXPECT_EQ(serialize_identity_proof(p), R"({"version":1,"role":"responder","public_key":[0,255],"nonce":[7],"signature":[]})");

  IdentityProof small{1, PairingRole::Initiator, std::vector<uint8_t>(32, 0), std::vector<uint8_t>(32, 0), std::vector<uint8_t>(64, 0)};
  IdentityProof large{1, PairingRole::Responder, std::vector<uint8_t>(32, 255), std::vector<uint8_t>(32, 255),
                      std::vector<uint8_t>(64, 255)};
  EXPECT_EQ(serialize_identity_proof(small).size(), 327u);
  EXPECT_EQ(serialize_identity_proof(large).size(), 583u);
  EXPECT_EQ(parse_identity_proof(serialize_identity_proof(large)), large);

  IdentityProof said = small;
  said.display_name = "Büro \"3\"";
  said.platform = "linux";
  EXPECT_THAT(serialize_identity_proof(said), ::testing::EndsWith(R"(,"display_name":"Büro \"3\"","platform":"linux"})"));
  EXPECT_EQ(parse_identity_proof(serialize_identity_proof(said)), said);
}

// One name per device: the newest the device proved, else its trusted record's; never what
// anything else announced (nothing else is an input).
TEST(PeerNameRule, Table) {
  struct Case {
    const char* what;
    std::optional<std::string> said_name, said_platform;
    std::string name, platform;
    bool renamed;
  };
  const std::optional<std::string> none;
  const std::vector<Case> cases = {
      {"older peer says nothing", none, none, "Alpha", "", false},
      {"the same name", "Alpha", "linux", "Alpha", "linux", false},
      {"renamed", "Laptop", "macos", "Laptop", "macos", true},
      {"bidi controls dropped", "\u202eLaptop", "windows", "Laptop", "windows", true},
      {"a control character", "Lap\ntop", none, "Alpha", "", false},
      {"shows nothing", "\u200b\u200b", none, "Alpha", "", false},
      {"too long", std::string(65, 'x'), none, "Alpha", "", false},
      {"not UTF-8", std::string("\xff\xfe"), none, "Alpha", "", false},
      {"empty", "", none, "Alpha", "", false},
      {"unknown system", none, "Linux", "Alpha", "", false},
      {"other system", none, "other", "Alpha", "", false},
  };
  for (const auto& c : cases) {
    auto r = proven_peer_name("Alpha", c.said_name, c.said_platform);
    EXPECT_EQ(r.name, c.name) << c.what;
    EXPECT_EQ(r.platform, c.platform) << c.what;
    EXPECT_EQ(r.renamed, c.renamed) << c.what;
  }
}

TEST(TransportAuthJson, ReaderTable) {
  const std::string k = R"("public_key":[1,2],"nonce":[3],"signature":[4])";
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {R"({"version":1,"role":"initiator",)" + k + "}", ""},
      {" \n{ \"signature\" : [4] , \"nonce\":[3],\"public_key\":[1,2], \"role\":\"initiator\",\"version\":1 }\t\n", ""},
      {R"({"version":1,"role":"initiator","extra":{"deep":[1,"x"]},)" + k + "}", ""},
      {R"({"version":1,"role":{"initiator":null},)" + k + "}", ""},
      {R"({"version":1,"role":"initiator","display_name":"Laptop","platform":"linux",)" + k + "}", ""},
      {R"({"version":1,"role":"initiator","display_name":null,)" + k + "}", ""},
      {R"({"version":1,"role":"initiator","display_name":5,)" + k + "}", "invalid type"},
      {R"({"version":1,"role":"initiator","platform":["linux"],)" + k + "}", "invalid type"},
      {R"([1,"initiator",[1,2],[3],[4]])", ""},
      {R"({"version":1,"version":1,"role":"initiator",)" + k + "}", "duplicate"},
      {R"({"version":1,"role":"initiator","public_key":[1,256],"nonce":[3],"signature":[4]})", "256"},
      {R"({"version":1,"role":"initiator","public_key":[1,-1],"nonce":[3],"signature":[4]})", "-1"},
      {R"({"version":65536,"role":"initiator",)" + k + "}", "65536"},
      {R"({"version":1.5,"role":"initiator",)" + k + "}", "1.5"},
      {R"({"role":"initiator",)" + k + "}", "missing field `version`"},
      {R"({"version":1,)" + k + "}", "missing field `role`"},
      {R"({"version":1,"role":"initiator","public_key":[1,2],"nonce":[3]})", "missing field `signature`"},
      {R"({"version":1,"role":"Initiator",)" + k + "}", "unknown variant `Initiator`"},
      {R"({"version":1,"role":{"initiator":1},)" + k + "}", "invalid type"},
      {R"({"version":1,"role":"initiator","public_key":"AQI=","nonce":[3],"signature":[4]})", "invalid type"},
      {R"([1,"initiator",[1,2],[3]])", "invalid length 4"},
      {R"({"version":1,"role":"initiator",)" + k + "} x", "line 1"},
      {R"({"version":1,"role":"initiator",)" + k, "line 1"},
      {"", "line"},
  };
  for (const auto& c : cases) {
    auto r = parse_identity_proof(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(r->public_key, (std::vector<uint8_t>{1, 2}));
      EXPECT_EQ(r->role, PairingRole::Initiator);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_THAT(r.error(), HasSubstr(c.error)) << c.text;
    }
  }
}

TEST(TransportAuthPoint, PlainDecodingAcceptsSmallOrderPoints) {
  auto hex = [](const char* h) {
    std::array<uint8_t, 32> out{};
    sodium_hex2bin(out.data(), 32, h, 64, nullptr, nullptr, nullptr);
    return out;
  };
  // Small-order encodings decode (order 1, 2 and 4 points).
  EXPECT_TRUE(pairing::decodes_as_edwards_point(hex("0100000000000000000000000000000000000000000000000000000000000000")));
  EXPECT_TRUE(pairing::decodes_as_edwards_point(hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")));
  EXPECT_TRUE(pairing::decodes_as_edwards_point(hex("0000000000000000000000000000000000000000000000000000000000000000")));
  EXPECT_FALSE(pairing::decodes_as_edwards_point(hex("0200000000000000000000000000000000000000000000000000000000000000")));
  // The base point decodes.
  EXPECT_TRUE(pairing::decodes_as_edwards_point(hex("5866666666666666666666666666666666666666666666666666666666666666")));
  int decoded = 0;
  for (int i = 0; i < 400; ++i) {
    std::array<uint8_t, 32> p{};
    randombytes_buf(p.data(), p.size());
    bool ours = pairing::decodes_as_edwards_point(p);
    decoded += ours;
    if (crypto_core_ed25519_is_valid_point(p.data())) {
      EXPECT_TRUE(ours);
    }
  }
  EXPECT_GT(decoded, 120);
  EXPECT_LT(decoded, 280);
}

TEST_F(TransportAuthTest, VerificationOrderTable) {
  const auto binding = binding_of(0x42);
  const IdentityProof good = signed_proof(a_, binding, PairingRole::Initiator);
  IdentityProof non_canonical_s = good;
  {
    // S + L verifies under lax rules that reduce S; strict verification refuses it.
    static const uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                   0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
      carry += non_canonical_s.signature[32 + i] + kL[i];
      non_canonical_s.signature[32 + i] = static_cast<uint8_t>(carry);
      carry >>= 8;
    }
  }
  IdentityProof small_order_key = good;
  small_order_key.public_key.assign(32, 0);
  small_order_key.public_key[0] = 1;
  IdentityProof small_order_r = good;
  std::fill(small_order_r.signature.begin(), small_order_r.signature.begin() + 32, 0);
  small_order_r.signature[0] = 1;
  IdentityProof not_a_point = good;
  not_a_point.public_key.assign(32, 0);
  not_a_point.public_key[0] = 2;  // y = 2 has no x on the curve
  auto with = [&](auto change) {
    IdentityProof p = good;
    change(p);
    return p;
  };
  const IdentityProof self = signed_proof(b_, binding, PairingRole::Initiator);
  const IdentityProof untrusted = signed_proof(stranger_, binding, PairingRole::Initiator);

  struct Case {
    const char* name;
    IdentityProof proof;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"version first", with([](auto& p) { p.version = 2; p.public_key.resize(3); p.role = PairingRole::Responder; }),
       "ERR_TRANSPORT_AUTH_PROTOCOL: ERR_TRANSPORT_AUTH_VERSION: 2"},
      {"role", with([](auto& p) { p.role = PairingRole::Responder; p.public_key.resize(3); }),
       "ERR_TRANSPORT_AUTH_PROTOCOL: ERR_TRANSPORT_AUTH_ROLE_MISMATCH"},
      {"key before nonce", with([](auto& p) { p.public_key.resize(31); p.nonce.resize(31); }),
       "ERR_TRANSPORT_AUTH_PROTOCOL: ERR_TRANSPORT_AUTH_PUBKEY_LENGTH"},
      {"nonce", with([](auto& p) { p.nonce.resize(33); p.signature.resize(1); }),
       "ERR_TRANSPORT_AUTH_PROTOCOL: ERR_TRANSPORT_AUTH_NONCE_LENGTH"},
      {"signature", with([](auto& p) { p.signature.resize(63); }), "ERR_TRANSPORT_AUTH_PROTOCOL: ERR_TRANSPORT_AUTH_SIG_LENGTH"},
      {"not a point", not_a_point, "ERR_TRANSPORT_AUTH_PROTOCOL: ERR_TRANSPORT_AUTH_PUBKEY"},
      {"small-order key", small_order_key, "ERR_TRANSPORT_AUTH_PROTOCOL: ERR_TRANSPORT_AUTH_SIG_INVALID"},
      {"small-order R", small_order_r, "ERR_TRANSPORT_AUTH_PROTOCOL: ERR_TRANSPORT_AUTH_SIG_INVALID"},
      {"non-canonical S", non_canonical_s, "ERR_TRANSPORT_AUTH_PROTOCOL: ERR_TRANSPORT_AUTH_SIG_INVALID"},
      {"other binding", signed_proof(a_, binding_of(0x43), PairingRole::Initiator),
       "ERR_TRANSPORT_AUTH_PROTOCOL: ERR_TRANSPORT_AUTH_SIG_INVALID"},
      {"self", self, "ERR_TRANSPORT_AUTH_PROTOCOL: ERR_TRANSPORT_SELF_CONNECTION"},
      {"untrusted", untrusted, "ERR_TRANSPORT_UNTRUSTED_DEVICE"},
  };
  for (const auto& c : cases) {
    auto r = verify_identity_proof(*b_.identity, *b_.store, c.proof, binding, PairingRole::Initiator);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(format_transport_auth_error(r.error()), c.text) << c.name;
  }
  auto ok = verify_identity_proof(*b_.identity, *b_.store, good, binding, PairingRole::Initiator);
  ASSERT_TRUE(ok) << format_transport_auth_error(ok.error());
  EXPECT_EQ(ok->device_id, a_id_);
  EXPECT_EQ(ok->display_name, "Alpha");
  EXPECT_EQ(ok->public_key, a_.key);
}

TEST_F(TransportAuthTest, IdentityAndRandomFailures) {
  const auto binding = binding_of(1);
  auto no_random = create_identity_proof(*a_.identity, binding, PairingRole::Initiator,
                                         [](std::span<uint8_t>) { return base::fail("x"); });
  EXPECT_EQ(format_transport_auth_error(no_random.error()), "ERR_TRANSPORT_AUTH_PROTOCOL: unexpected situation");
  const IdentityProof good = signed_proof(a_, binding, PairingRole::Initiator);
  b_.identity->poison_for_test();
  auto r = verify_identity_proof(*b_.identity, *b_.store, good, binding, PairingRole::Initiator);
  EXPECT_EQ(format_transport_auth_error(r.error()), "ERR_IDENTITY_UNAVAILABLE: device identity I/O failed: device identity state is poisoned");
  EXPECT_THAT(format_transport_auth_error(create_identity_proof(*b_.identity, binding, PairingRole::Initiator).error()),
              StartsWith("ERR_IDENTITY_UNAVAILABLE: "));
}

TEST_F(TransportAuthTest, ExchangeSucceedsOnBothSides) {
  auto [initiator, responder] = exchange(a_, b_);
  ASSERT_TRUE(initiator) << format_transport_auth_error(initiator.error());
  ASSERT_TRUE(responder) << format_transport_auth_error(responder.error());
  EXPECT_EQ(initiator->device_id, b_id_);
  EXPECT_EQ(initiator->display_name, "Bravo");
  EXPECT_EQ(responder->device_id, a_id_);
  EXPECT_EQ(responder->fingerprint, (*pairing::find_trusted_device_by_key(*b_.store, a_.key)).fingerprint);
}

// A device renamed since pairing is named by its new name on the other computer, in the session
// and in the trusted record that names it everywhere else.
TEST_F(TransportAuthTest, ARenameReachesTheTrustedRecord) {
  ASSERT_TRUE(identity::rename_identity(*a_.identity, "Laptop"));
  auto [initiator, responder] = exchange(a_, b_);
  ASSERT_TRUE(responder) << format_transport_auth_error(responder.error());
  EXPECT_EQ(responder->display_name, "Laptop");
  EXPECT_EQ(responder->platform, "linux");
  EXPECT_TRUE(responder->renamed);
  // The device code the session record gives of the peer is the one the peer shows itself.
  EXPECT_EQ(identity::derive_device_code(responder->fingerprint), identity::device_identity_summary(*a_.identity)->device_code);
  ASSERT_TRUE(initiator);
  EXPECT_EQ(initiator->display_name, "Bravo");
  EXPECT_FALSE(initiator->renamed);
  const auto before = pairing::list_trusted_devices(*b_.store);
  keep_proven_name(*b_.store, responder->public_key, responder->device_id, responder->display_name);
  EXPECT_EQ(pairing::find_trusted_device_by_key(*b_.store, a_.key)->display_name, "Laptop");
  EXPECT_EQ(pairing::list_trusted_devices(*b_.store).front().paired_at_millis, before.front().paired_at_millis);
  auto [again, next] = exchange(a_, b_);
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->renamed);
}

TEST_F(TransportAuthTest, UntrustedDialerGetsNoAnswer) {
  auto [initiator, responder] = exchange(stranger_, b_);
  ASSERT_FALSE(responder);
  EXPECT_EQ(format_transport_auth_error(responder.error()), "ERR_TRANSPORT_UNTRUSTED_DEVICE");
  ASSERT_FALSE(initiator);
  EXPECT_THAT(format_transport_auth_error(initiator.error()), StartsWith("ERR_TRANSPORT_AUTH: "));
}

// Raw frames on a fresh stream: what the responder side's reader makes of them.
TEST_F(TransportAuthTest, FramesAndReplay) {
  auto send_raw = [&](std::vector<uint8_t> bytes) {
    auto [c, s] = connect();
    auto reader = base::spawn(rt_.executor(), [](std::shared_ptr<Connection> conn) -> Task<AuthResult<IdentityProof>> {
      auto stream = co_await conn->accept_bi();
      if (!stream) co_return std::unexpected(TransportAuthError::transport(stream.error()));
      co_return co_await read_auth_frame(*stream->recv);
    }(s));
    run([](std::shared_ptr<Connection> conn, std::vector<uint8_t> data) -> Task<void> {
      auto stream = co_await conn->open_bi();
      if (!stream) co_return;
      (void)co_await stream->send->write_all(data);
      (void)stream->send->finish();
      auto keep = co_await stream->recv->read_some(1);  // hold the stream until the reader is done
      (void)keep;
    }(c, std::move(bytes)));
    return *run(reader.join());
  };
  auto frame = [](uint32_t n, std::string body) {
    std::vector<uint8_t> out;
    for (int shift : {24, 16, 8, 0}) out.push_back(uint8_t(n >> shift));
    for (char ch : body) out.push_back(uint8_t(ch));
    return out;
  };
  auto text = [](const AuthResult<IdentityProof>& r) { return r ? std::string("ok") : format_transport_auth_error(r.error()); };
  EXPECT_EQ(text(send_raw(frame(0, ""))), "ERR_TRANSPORT_AUTH_PROTOCOL: ERR_TRANSPORT_AUTH_FRAME_LENGTH");
  EXPECT_EQ(text(send_raw(frame(1025, std::string(1025, ' ')))), "ERR_TRANSPORT_AUTH_PROTOCOL: ERR_TRANSPORT_AUTH_FRAME_LENGTH");
  EXPECT_THAT(text(send_raw(frame(1, "x"))), StartsWith("ERR_TRANSPORT_AUTH_PROTOCOL: "));
  EXPECT_THAT(text(send_raw(frame(1024, std::string(1024, ' ')))), StartsWith("ERR_TRANSPORT_AUTH_PROTOCOL: "));
  EXPECT_THAT(text(send_raw(frame(10, "{}"))), StartsWith("ERR_TRANSPORT_AUTH: "));  // ends early
  EXPECT_THAT(text(send_raw({0, 0})), StartsWith("ERR_TRANSPORT_AUTH: "));
  const std::string proof = serialize_identity_proof(signed_proof(a_, binding_of(3), PairingRole::Initiator));
  EXPECT_EQ(text(send_raw(frame(uint32_t(proof.size()), proof))), "ok");

  // A proof copied from one connection fails on the next: the channel binding differs.
  auto [c1, s1] = connect();
  auto [c2, s2] = connect();
  auto b1 = export_channel_binding(*s1);
  auto b2 = export_channel_binding(*s2);
  ASSERT_TRUE(b1 && b2);
  EXPECT_NE(*b1, *b2);
  EXPECT_EQ(*export_channel_binding(*c1), *b1) << "both ends derive the same binding";
  auto copied = signed_proof(a_, *b1, PairingRole::Initiator);
  ASSERT_TRUE(verify_identity_proof(*b_.identity, *b_.store, copied, *b1, PairingRole::Initiator));
  auto replayed = verify_identity_proof(*b_.identity, *b_.store, copied, *b2, PairingRole::Initiator);
  EXPECT_EQ(format_transport_auth_error(replayed.error()), "ERR_TRANSPORT_AUTH_PROTOCOL: ERR_TRANSPORT_AUTH_SIG_INVALID");

  IdentityProof huge{1, PairingRole::Initiator, std::vector<uint8_t>(300, 255), {}, {}};
  auto written = run([](std::shared_ptr<Connection> conn, IdentityProof p) -> Task<AuthResult<void>> {
    auto stream = co_await conn->open_bi();
    co_return co_await write_auth_frame(*stream->send, p);
  }(c1, huge));
  EXPECT_EQ(format_transport_auth_error(written.error()), "ERR_TRANSPORT_AUTH_PROTOCOL: ERR_TRANSPORT_AUTH_FRAME_TOO_LARGE");
}

TEST_F(TransportAuthTest, ResponderRefusesAProofWithTheWrongRole) {
  auto [c, s] = connect();
  auto responder = base::spawn(rt_.executor(), [](std::shared_ptr<Connection> conn, Device* d) -> Task<AuthResult<AuthenticatedPeer>> {
    co_return co_await authenticate_as_responder(*conn, *d->identity, *d->store);
  }(s, &b_));
  auto binding = *export_channel_binding(*c);
  auto wrong = signed_proof(a_, binding, PairingRole::Responder);
  auto answer = run([](std::shared_ptr<Connection> conn, IdentityProof p) -> Task<AuthResult<IdentityProof>> {
    auto stream = co_await conn->open_bi();
    if (!stream) co_return std::unexpected(TransportAuthError::transport(stream.error()));
    if (auto w = co_await write_auth_frame(*stream->send, p); !w) co_return std::unexpected(w.error());
    (void)stream->send->finish();
    co_return co_await read_auth_frame(*stream->recv);
  }(c, wrong));
  auto r = *run(responder.join());
  EXPECT_EQ(format_transport_auth_error(r.error()), "ERR_TRANSPORT_AUTH_PROTOCOL: ERR_TRANSPORT_AUTH_ROLE_MISMATCH");
  ASSERT_FALSE(answer);
  EXPECT_THAT(format_transport_auth_error(answer.error()), StartsWith("ERR_TRANSPORT_AUTH: "));
}

}  // namespace
}  // namespace danvelo::transport
