#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "identity/device_id.h"
#include "identity/identity_store.h"
#include "pairing/protocol.h"
#include "pairing/protocol_error.h"
#include "pairing/protocol_frame.h"
#include "pairing/protocol_handshake.h"
#include "pairing/protocol_identity.h"
#include "pairing/protocol_labels.h"
#include "platform/sim/sim_key_protection.h"
#include "support/temp_dir.h"

namespace danvelo::pairing {
namespace {

using ::testing::HasSubstr;

struct SocketPair {
  int a = -1;
  int b = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    a = fds[0];
    b = fds[1];
    // A broken test fails on a timeout instead of hanging.
    timeval tv{10, 0};
    for (int fd : fds) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~SocketPair() {
    close_a();
    close_b();
  }
  void close_a() {
    if (a >= 0) ::close(a);
    a = -1;
  }
  void close_b() {
    if (b >= 0) ::close(b);
    b = -1;
  }
};

void send_raw(int fd, std::string_view bytes) { ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size())); }

std::string text_of(const PairingError& e) { return format_pairing_error(e); }

class TestIdentity : public PairingIdentitySource {
 public:
  explicit TestIdentity(std::string name) : name_(std::move(name)) {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(public_key_.data(), secret_key_.data());
  }
  base::Result<identity::PublicIdentity> public_identity() override {
    if (broken_) return base::fail("device identity state is poisoned");
    return identity::PublicIdentity{name_, public_key_};
  }
  base::Result<SignatureBytes> sign(std::span<const uint8_t> message) override {
    SignatureBytes sig{};
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_key_.data());
    return sig;
  }
  const PublicKeyBytes& key() const { return public_key_; }
  void break_it() { broken_ = true; }

 private:
  std::string name_;
  PublicKeyBytes public_key_{};
  std::array<uint8_t, 64> secret_key_{};
  bool broken_ = false;
};

// ---- frames ----

TEST(PairingFrame, RoundTripAndLengthLimits) {
  SocketPair sp;
  std::vector<uint8_t> one{0x42};
  ASSERT_TRUE(write_pairing_frame(sp.a, one));
  auto got = read_pairing_frame(sp.b);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, one);

  const std::vector<uint8_t> largest(kMaxPairingFrameLength, 7);
  auto writer = std::async(std::launch::async, [&] { return write_pairing_frame(sp.a, largest); });
  auto big = read_pairing_frame(sp.b);
  ASSERT_TRUE(writer.get());
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), kMaxPairingFrameLength);

  for (size_t n : {size_t{0}, kMaxPairingFrameLength + 1}) {
    auto st = write_pairing_frame(sp.a, std::vector<uint8_t>(n));
    ASSERT_FALSE(st);
    EXPECT_EQ(text_of(st.error()), "ERR_PAIRING_PROTOCOL: ERR_PAIRING_FRAME_LENGTH");
  }
  // Nothing was written by the refused frames.
  send_raw(sp.a, std::string("\x00\x00\x00\x01Z", 5));
  auto next = read_pairing_frame(sp.b);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->at(0), 'Z');
}

TEST(PairingFrame, RefusesBadHeadersWithoutReadingPayload) {
  for (std::string header : {std::string("\x00\x00\x00\x00", 4), std::string("\x00\x01\x00\x00", 4), std::string("\xff\xff\xff\xff", 4)}) {
    SocketPair sp;
    send_raw(sp.a, header + "rest");
    auto got = read_pairing_frame(sp.b);
    ASSERT_FALSE(got);
    EXPECT_EQ(text_of(got.error()), "ERR_PAIRING_PROTOCOL: ERR_PAIRING_FRAME_LENGTH");
    char buf[8];
    EXPECT_EQ(::recv(sp.b, buf, sizeof buf, MSG_DONTWAIT), 4);  // the payload is still there
  }
}

TEST(PairingFrame, EndOfStreamAndTimeoutAreIo) {
  {
    SocketPair sp;
    send_raw(sp.a, std::string("\x00\x00\x00\x10half", 8));
    sp.close_a();
    auto got = read_pairing_frame(sp.b);
    ASSERT_FALSE(got);
    EXPECT_EQ(text_of(got.error()), "ERR_PAIRING_IO: failed to fill whole buffer");
  }
  {
    SocketPair sp;
    sp.close_a();
    auto got = read_pairing_frame(sp.b);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, PairingError::Kind::Io);
  }
  {
    SocketPair sp;
    timeval tv{0, 50 * 1000};
    ASSERT_EQ(::setsockopt(sp.b, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
    auto got = read_pairing_frame(sp.b);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, PairingError::Kind::Io);
    EXPECT_THAT(got.error().detail, HasSubstr("(os error "));
    EXPECT_EQ(map_pairing_error_code(text_of(got.error())), "ERR_PAIRING_TIMEOUT");
  }
  {
    SocketPair sp;
    sp.close_b();
    auto st = write_pairing_frame(sp.a, std::vector<uint8_t>{1});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, PairingError::Kind::Io);
    EXPECT_EQ(map_pairing_error_code(text_of(st.error())), "ERR_PAIRING_INTERRUPTED");
  }
}

// ---- JSON records ----

TEST(IdentityPayloadJson, WritesCompactKeysInOrder) {
  IdentityPayload p{{1, 2}, "Büro \"A\"", {255}, std::nullopt};
  EXPECT_EQ(identity_payload_json(p), R"({"public_key":[1,2],"display_name":"Büro \"A\"","signature":[255]})");
  p.pairing_code = "012345678";
  EXPECT_EQ(identity_payload_json(p), R"({"public_key":[1,2],"display_name":"Büro \"A\"","signature":[255],"pairing_code":"012345678"})");
  auto back = parse_identity_payload(identity_payload_json(p));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
}

TEST(IdentityPayloadJson, ReaderRules) {
  struct Case {
    const char* json;
    bool ok;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {R"({"public_key":[1],"display_name":"n","signature":[2]})", true, std::nullopt},
      {R"({"public_key":[1],"display_name":"n","signature":[2],"pairing_code":null})", true, std::nullopt},
      {R"({"public_key":[1],"display_name":"n","signature":[2],"extra":{"x":1},"pairing_code":" 12 "})", true, " 12 "},
      {R"({"display_name":"n","signature":[2]})", false, std::nullopt},
      {R"({"public_key":[1],"signature":[2]})", false, std::nullopt},
      {R"({"public_key":[1],"display_name":"n"})", false, std::nullopt},
      {R"({"public_key":[1],"display_name":"n","signature":[2],"display_name":"m"})", false, std::nullopt},
      {R"({"public_key":[256],"display_name":"n","signature":[2]})", false, std::nullopt},
      {R"({"public_key":[-1],"display_name":"n","signature":[2]})", false, std::nullopt},
      {R"({"public_key":[1.5],"display_name":"n","signature":[2]})", false, std::nullopt},
      {R"({"public_key":"AQ==","display_name":"n","signature":[2]})", false, std::nullopt},
      {R"({"public_key":[1],"display_name":5,"signature":[2]})", false, std::nullopt},
      {R"([1,2)", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = parse_identity_payload(c.json);
    EXPECT_EQ(p.has_value(), c.ok) << c.json;
    if (p) {
      EXPECT_EQ(p->pairing_code, c.code) << c.json;
    } else {
      EXPECT_THAT(text_of(p.error()), HasSubstr("ERR_PAIRING_JSON: ")) << c.json;
    }
  }
}

TEST(PairingControlJson, FormsAndReaderRules) {
  EXPECT_EQ(pairing_control_json(PairingControl::confirm()), R"("Confirm")");
  const auto reject = PairingControl::reject("peer_rejected", "对方拒绝了配对 \"x\"");
  EXPECT_EQ(pairing_control_json(reject), R"({"Reject":{"code":"peer_rejected","reason":"对方拒绝了配对 \"x\""}})");
  for (const auto& c : {PairingControl::confirm(), reject}) {
    auto back = parse_pairing_control(pairing_control_json(c));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c);
  }
  auto confirm_object = parse_pairing_control(R"({"Confirm":null})");
  ASSERT_TRUE(confirm_object);
  EXPECT_EQ(*confirm_object, PairingControl::confirm());
  auto array_body = parse_pairing_control(R"({"Reject":["busy","later"]})");
  ASSERT_TRUE(array_body);
  EXPECT_EQ(*array_body, PairingControl::reject("busy", "later"));

  for (const char* bad : {R"("Reject")", R"("Accept")", R"({"Accept":null})", R"({"Reject":{"code":"x"}})",
                          R"({"Reject":{"reason":"x"}})", R"({"Reject":null})", R"({"Confirm":1})", R"({})",
                          R"({"Confirm":null,"Reject":{"code":"a","reason":"b"}})", "5", "null", "\"Confirm\" x"}) {
    auto r = parse_pairing_control(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, PairingError::Kind::Json) << bad;
  }
}

// ---- identity check ----

ChannelBinding binding_of(uint8_t fill) {
  ChannelBinding b{};
  b.fill(fill);
  return b;
}

IdentityPayload signed_payload(TestIdentity& id, const ChannelBinding& binding, PairingRole role, const std::string& name) {
  auto message = build_identity_signing_message(binding, role, id.key(), name);
  auto sig = id.sign(message);
  return {{id.key().begin(), id.key().end()}, name, {sig->begin(), sig->end()}, std::nullopt};
}

TEST(IdentitySigningMessage, Layout) {
  PublicKeyBytes key{};
  key.fill(0xab);
  auto m = build_identity_signing_message(binding_of(0x11), PairingRole::Responder, key, "né");
  ASSERT_EQ(m.size(), 97u + 3u);
  EXPECT_EQ(std::memcmp(m.data(), kIdentitySignatureDomain.data(), 28), 0);
  EXPECT_EQ(m[27], 0);
  EXPECT_EQ(m[28], 0x11);
  EXPECT_EQ(m[59], 0x11);
  EXPECT_EQ(m[60], 2);
  EXPECT_EQ(m[61], 0xab);
  EXPECT_EQ(m[92], 0xab);
  EXPECT_EQ(std::vector<uint8_t>(m.begin() + 93, m.begin() + 97), (std::vector<uint8_t>{0, 0, 0, 3}));
  EXPECT_EQ(std::string(m.begin() + 97, m.end()), "né");
  EXPECT_EQ(build_identity_signing_message(binding_of(0), PairingRole::Initiator, key, "")[60], 1);
}

TEST(VerifyRemoteIdentity, AcceptsAValidPeer) {
  TestIdentity peer("Peer");
  const auto binding = binding_of(3);
  auto v = verify_remote_identity(binding, PairingRole::Responder, signed_payload(peer, binding, PairingRole::Responder, "Peer"));
  ASSERT_TRUE(v) << text_of(v.error());
  const auto ids = identity::derive_device_id(peer.key());
  EXPECT_EQ(v->device_id, ids.device_id);
  EXPECT_EQ(v->fingerprint, ids.fingerprint);
  EXPECT_EQ(v->display_name, "Peer");
  EXPECT_EQ(v->public_key, peer.key());
}

TEST(VerifyRemoteIdentity, NameRule) {
  TestIdentity peer("x");
  const auto binding = binding_of(9);
  std::string cjk;
  for (int i = 0; i < 64; ++i) cjk += "设";
  ASSERT_EQ(cjk.size(), 192u);
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {std::string(64, 'a'), true}, {std::string(65, 'a'), false}, {cjk, true},  {cjk + "a", false},
      {"   ", false},               {"", false},                  {"a\nb", false}, {"a\tb", false},
      {"a\u0085b", false},          {"a\x7f", false},             {"\u00a0ok", true}, {"bad\xff", false},
      {"\u200b\u200d\ufeff", false},  {"\u200bok", true},            {"\u2800\u2800", false}, {"\u3164 \u2028", false},
      {"a\u2028b", true},           {"\ufff9\ufffb", false},
  };
  for (const auto& c : cases) {
    auto v = verify_remote_identity(binding, PairingRole::Initiator, signed_payload(peer, binding, PairingRole::Initiator, c.name));
    EXPECT_EQ(v.has_value(), c.ok) << c.name;
    if (!v) {
      EXPECT_EQ(text_of(v.error()), "ERR_PAIRING_PROTOCOL: ERR_PAIRING_REMOTE_NAME") << c.name;
    }
  }
}

TEST(VerifyRemoteIdentity, NameLosesItsBidirectionalControls) {
  TestIdentity peer("x");
  const auto binding = binding_of(10);
  // "Desk" with a right-to-left override that would show "cod.exe" reversed, and isolates.
  auto v = verify_remote_identity(binding, PairingRole::Initiator,
                                  signed_payload(peer, binding, PairingRole::Initiator, "Desk \u202Eexe.doc\u2066\u2069\u200F"));
  ASSERT_TRUE(v) << text_of(v.error());
  EXPECT_EQ(v->display_name, "Desk exe.doc");
  auto only = verify_remote_identity(binding, PairingRole::Initiator,
                                     signed_payload(peer, binding, PairingRole::Initiator, "\u202E\u202D"));
  ASSERT_FALSE(only);
  EXPECT_EQ(text_of(only.error()), "ERR_PAIRING_PROTOCOL: ERR_PAIRING_REMOTE_NAME");
}

TEST(VerifyRemoteIdentity, RefusalsInOrder) {
  TestIdentity peer("Peer");
  TestIdentity other("Other");
  const auto binding = binding_of(5);
  const auto good = signed_payload(peer, binding, PairingRole::Initiator, "Peer");

  auto with = [&](auto change) {
    IdentityPayload p = good;
    change(p);
    return p;
  };
  // The identity point (y = 1) decodes but has small order; y = 2 is not on the curve.
  std::vector<uint8_t> small_order(32, 0);
  small_order[0] = 1;
  std::vector<uint8_t> off_curve(32, 0);
  off_curve[0] = 2;
  // S + L is the same scalar in a non-canonical form.
  IdentityPayload non_canonical_s = good;
  {
    static const uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                   0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
      unsigned sum = non_canonical_s.signature[32 + i] + kL[i] + carry;
      non_canonical_s.signature[32 + i] = static_cast<uint8_t>(sum);
      carry = sum >> 8;
    }
  }
  struct Case {
    const char* what;
    IdentityPayload payload;
    PairingRole role;
    ChannelBinding binding;
    std::string_view code;
  };
  const Case cases[] = {
      {"bad name before bad key", with([](auto& p) { p.display_name = ""; p.public_key.pop_back(); }), PairingRole::Initiator, binding, kErrRemoteName},
      {"short key", with([](auto& p) { p.public_key.pop_back(); }), PairingRole::Initiator, binding, kErrRemotePubkeyLength},
      {"long key before short signature", with([](auto& p) { p.public_key.push_back(0); p.signature.pop_back(); }), PairingRole::Initiator, binding, kErrRemotePubkeyLength},
      {"short signature", with([](auto& p) { p.signature.pop_back(); }), PairingRole::Initiator, binding, kErrRemoteSigLength},
      {"key off the curve", with([&](auto& p) { p.public_key = off_curve; }), PairingRole::Initiator, binding, kErrRemotePubkey},
      {"small-order key", with([&](auto& p) { p.public_key = small_order; p.signature.assign(64, 0); p.signature[0] = 1; }), PairingRole::Initiator, binding, kErrRemoteSigInvalid},
      {"other role byte", good, PairingRole::Responder, binding, kErrRemoteSigInvalid},
      {"other binding", good, PairingRole::Initiator, binding_of(6), kErrRemoteSigInvalid},
      {"other key", with([&](auto& p) { p.public_key.assign(other.key().begin(), other.key().end()); }), PairingRole::Initiator, binding, kErrRemoteSigInvalid},
      {"other name", with([](auto& p) { p.display_name = "Peer2"; }), PairingRole::Initiator, binding, kErrRemoteSigInvalid},
      {"tampered signature", with([](auto& p) { p.signature[10] ^= 1; }), PairingRole::Initiator, binding, kErrRemoteSigInvalid},
      {"non-canonical S", non_canonical_s, PairingRole::Initiator, binding, kErrRemoteSigInvalid},
  };
  for (const auto& c : cases) {
    auto v = verify_remote_identity(c.binding, c.role, c.payload);
    ASSERT_FALSE(v) << c.what;
    EXPECT_EQ(text_of(v.error()), "ERR_PAIRING_PROTOCOL: " + std::string(c.code)) << c.what;
  }
}

TEST(VerifyRemoteIdentity, SmallOrderSignatureIsRefusedByStrictVerification) {
  // With the identity point as key and R = identity, S = 0 the plain RFC 8032 equation
  // [S]B = R + [k]A holds for every message; strict verification refuses it.
  std::vector<uint8_t> identity_point(32, 0);
  identity_point[0] = 1;
  std::vector<uint8_t> sig(64, 0);
  sig[0] = 1;
  IdentityPayload p{identity_point, "Evil", sig, std::nullopt};
  ASSERT_TRUE(decodes_as_edwards_point(std::span<const uint8_t, 32>(identity_point.data(), 32)));
  auto v = verify_remote_identity(binding_of(1), PairingRole::Responder, p);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().detail, kErrRemoteSigInvalid);
}

TEST(EdwardsPointDecoding, MatchesCurveMembership) {
  auto enc = [](std::initializer_list<uint8_t> low, uint8_t top = 0) {
    std::array<uint8_t, 32> e{};
    size_t i = 0;
    for (uint8_t b : low) e[i++] = b;
    e[31] = top;
    return e;
  };
  // y = 3, 4, 5 are on the curve, 2, 7, 8 are not (checked independently); the sign bit does
  // not change membership; y = p + 1 is a non-canonical encoding of y = 1.
  EXPECT_TRUE(decodes_as_edwards_point(enc({3})));
  EXPECT_TRUE(decodes_as_edwards_point(enc({4}, 0x80)));
  EXPECT_TRUE(decodes_as_edwards_point(enc({5})));
  EXPECT_FALSE(decodes_as_edwards_point(enc({2})));
  EXPECT_FALSE(decodes_as_edwards_point(enc({7}, 0x80)));
  EXPECT_FALSE(decodes_as_edwards_point(enc({8})));
  std::array<uint8_t, 32> p_plus_one;
  p_plus_one.fill(0xff);
  p_plus_one[0] = 0xee;
  p_plus_one[31] = 0x7f;
  EXPECT_TRUE(decodes_as_edwards_point(p_plus_one));
  for (int i = 0; i < 50; ++i) {
    TestIdentity id("k");
    EXPECT_TRUE(decodes_as_edwards_point(id.key()));
  }
}

// ---- verification code ----

TEST(VerificationCode, SixDigitsOverKeysAndNonces) {
  PublicKeyBytes a{}, b{};
  a.fill(1);
  b.fill(2);
  CodeNonce ni{}, nr{};
  ni.fill(3);
  nr.fill(4);
  int leading_zero = 0;
  for (int i = 0; i < 200; ++i) {
    ChannelBinding binding{};
    binding[0] = static_cast<uint8_t>(i);
    binding[1] = static_cast<uint8_t>(i >> 8);
    const std::string code = derive_verification_code(binding, a, b, ni, nr);
    ASSERT_EQ(code.size(), 6u);
    ASSERT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
    if (code[0] == '0') ++leading_zero;
    EXPECT_EQ(code, derive_verification_code(binding, a, b, ni, nr));
    EXPECT_NE(code, derive_verification_code(binding, b, a, ni, nr)) << i;
    EXPECT_NE(code, derive_verification_code(binding, a, b, nr, ni)) << i;
    CodeNonce other = nr;
    other[31] ^= 1;
    EXPECT_NE(code, derive_verification_code(binding, a, b, ni, other)) << i;
    EXPECT_NE(commit_code_nonce(binding, a, b, nr), commit_code_nonce(binding, a, b, other));
    EXPECT_NE(commit_code_nonce(binding, a, b, nr), commit_code_nonce(binding, b, a, nr));
  }
  EXPECT_GT(leading_zero, 0);  // about one code in ten is below 100000
}

// A responder driven by hand up to the code exchange, then `reveal` decides what it sends.
struct ScriptedResponder {
  PairingResult<std::string> run(int fd, TestIdentity& me, const std::function<CodeNonce(const CodeNonce&)>& reveal) {
    auto channel = run_noise_handshake(fd, PairingRole::Responder);
    if (!channel) return pairing_fail(channel.error());
    auto theirs = read_identity_payload(fd, channel->transport);
    if (!theirs) return pairing_fail(theirs.error());
    auto mine = make_identity_payload(me, channel->binding, PairingRole::Responder, std::nullopt);
    if (!mine) return pairing_fail(mine.error());
    if (auto st = write_identity_payload(fd, channel->transport, *mine); !st) return pairing_fail(st.error());
    PublicKeyBytes ikey{};
    std::copy(theirs->public_key.begin(), theirs->public_key.end(), ikey.begin());
    CodeNonce committed{};
    randombytes_buf(committed.data(), committed.size());
    if (auto st = write_code_value(fd, channel->transport, commit_code_nonce(channel->binding, ikey, me.key(), committed)); !st)
      return pairing_fail(st.error());
    auto ni = read_code_value(fd, channel->transport);
    if (!ni) return pairing_fail(ni.error());
    const CodeNonce revealed = reveal(committed);
    if (auto st = write_code_value(fd, channel->transport, revealed); !st) return pairing_fail(st.error());
    return derive_verification_code(channel->binding, ikey, me.key(), *ni, revealed);
  }
};

TEST(CodeExchange, InitiatorRefusesANonceThatDiffersFromTheCommitment) {
  TestIdentity alice("A"), bob("B");
  {  // Honest reveal: both ends show the same code.
    SocketPair sp;
    auto responder = std::async(std::launch::async, [&] {
      return ScriptedResponder{}.run(sp.b, bob, [](const CodeNonce& n) { return n; });
    });
    auto init = run_pairing_handshake(sp.a, PairingRole::Initiator, alice, std::nullopt);
    auto code = responder.get();
    ASSERT_TRUE(init && code);
    EXPECT_EQ(init->verification_code, *code);
  }
  {  // A responder that changes its nonce after seeing the initiator's is refused.
    SocketPair sp;
    auto responder = std::async(std::launch::async, [&] {
      return ScriptedResponder{}.run(sp.b, bob, [](CodeNonce n) {
        n[0] ^= 1;
        return n;
      });
    });
    auto init = run_pairing_handshake(sp.a, PairingRole::Initiator, alice, std::nullopt);
    (void)responder.get();
    ASSERT_FALSE(init);
    EXPECT_EQ(text_of(init.error()), "ERR_PAIRING_PROTOCOL: ERR_PAIRING_CODE_COMMITMENT");
  }
  {  // A code value of the wrong length.
    SocketPair sp;
    auto responder = std::async(std::launch::async, [&] {
      auto channel = run_noise_handshake(sp.b, PairingRole::Responder);
      ASSERT_TRUE(channel);
      ASSERT_TRUE(read_identity_payload(sp.b, channel->transport));
      auto mine = make_identity_payload(bob, channel->binding, PairingRole::Responder, std::nullopt);
      ASSERT_TRUE(mine && write_identity_payload(sp.b, channel->transport, *mine));
      auto sealed = seal_pairing_message(channel->transport, std::string(31, 'x'));
      ASSERT_TRUE(sealed && write_pairing_frame(sp.b, *sealed));
    });
    auto init = run_pairing_handshake(sp.a, PairingRole::Initiator, alice, std::nullopt);
    responder.get();
    ASSERT_FALSE(init);
    EXPECT_EQ(text_of(init.error()), "ERR_PAIRING_PROTOCOL: ERR_PAIRING_CODE_VALUE_LENGTH");
  }
}

// ---- whole handshake over a socket pair ----

TEST(PairingHandshake, BothEndsAgreeAndExchangeIdentities) {
  SocketPair sp;
  TestIdentity alice("Alice 的电脑");
  TestIdentity bob("Bob");
  auto responder = std::async(std::launch::async, [&] { return run_pairing_handshake(sp.b, PairingRole::Responder, bob, std::nullopt); });
  auto init = run_pairing_handshake(sp.a, PairingRole::Initiator, alice, "123456789");
  auto resp = responder.get();
  ASSERT_TRUE(init) << text_of(init.error());
  ASSERT_TRUE(resp) << text_of(resp.error());
  EXPECT_EQ(init->verification_code, resp->verification_code);
  EXPECT_EQ(init->verification_code.size(), 6u);
  EXPECT_EQ(init->peer.display_name, "Bob");
  EXPECT_EQ(init->peer.public_key, bob.key());
  EXPECT_EQ(init->peer.device_id, identity::derive_device_id(bob.key()).device_id);
  EXPECT_EQ(resp->peer.display_name, "Alice 的电脑");
  EXPECT_EQ(resp->peer.public_key, alice.key());
  EXPECT_EQ(resp->peer_pairing_code, std::optional<std::string>("123456789"));
  EXPECT_EQ(init->peer_pairing_code, std::nullopt);

  // The transport states carry the control messages in both directions.
  ASSERT_TRUE(write_pairing_control(sp.b, resp->transport, PairingControl::confirm()));
  auto c1 = read_pairing_control(sp.a, init->transport);
  ASSERT_TRUE(c1);
  EXPECT_EQ(c1->kind, PairingControl::Kind::Confirm);
  const auto reject = PairingControl::reject("initiator_cancelled", "用户取消");
  ASSERT_TRUE(write_pairing_control(sp.a, init->transport, reject));
  auto c2 = read_pairing_control(sp.b, resp->transport);
  ASSERT_TRUE(c2);
  EXPECT_EQ(*c2, reject);
  EXPECT_EQ(parse_reject_code(c2->code), PairingRejectCode::InitiatorCancelled);
}

TEST(PairingHandshake, WithDeviceIdentityStores) {
  testing::TempDir dir_a, dir_b;
  platform::sim::SimKeyProtection protection("me");
  auto store_a = identity::load_or_create_identity(dir_a.path(), protection);
  auto store_b = identity::load_or_create_identity(dir_b.path(), protection);
  ASSERT_TRUE(store_a && store_b);
  ASSERT_TRUE(identity::rename_identity(*store_b, "Desk B"));
  DeviceIdentitySource a(*store_a), b(*store_b);
  {
    SocketPair sp;
    auto responder = std::async(std::launch::async, [&] { return run_pairing_handshake(sp.b, PairingRole::Responder, b, std::nullopt); });
    auto init = run_pairing_handshake(sp.a, PairingRole::Initiator, a, std::nullopt);
    auto resp = responder.get();
    ASSERT_TRUE(init && resp);
    EXPECT_EQ(init->verification_code, resp->verification_code);
    EXPECT_EQ(init->peer.display_name, "Desk B");
    EXPECT_EQ(init->peer.public_key, identity::device_public_identity(*store_b)->public_key);
  }
  store_a->poison_for_test();
  SocketPair sp;
  auto responder = std::async(std::launch::async, [&] {
    auto r = run_pairing_handshake(sp.b, PairingRole::Responder, b, std::nullopt);
    sp.close_b();
    return r;
  });
  auto init = run_pairing_handshake(sp.a, PairingRole::Initiator, a, std::nullopt);
  sp.close_a();
  (void)responder.get();
  ASSERT_FALSE(init);
  EXPECT_EQ(text_of(init.error()), "ERR_IDENTITY_UNAVAILABLE: device identity I/O failed: device identity state is poisoned");
}

TEST(PairingHandshake, ResponderNeverSendsAPairingCode) {
  SocketPair sp;
  TestIdentity alice("A"), bob("B");
  auto responder = std::async(std::launch::async, [&] { return run_pairing_handshake(sp.b, PairingRole::Responder, bob, "999"); });
  auto init = run_pairing_handshake(sp.a, PairingRole::Initiator, alice, std::nullopt);
  auto resp = responder.get();
  ASSERT_TRUE(init && resp);
  EXPECT_EQ(init->peer_pairing_code, std::nullopt);
  EXPECT_EQ(resp->peer_pairing_code, std::nullopt);
}

TEST(PairingHandshake, FailuresAreTyped) {
  {  // An unavailable local identity.
    SocketPair sp;
    TestIdentity alice("A"), bob("B");
    bob.break_it();
    auto responder = std::async(std::launch::async, [&] {
      auto r = run_pairing_handshake(sp.b, PairingRole::Responder, bob, std::nullopt);
      sp.close_b();  // as the session does after a failure
      return r;
    });
    auto init = run_pairing_handshake(sp.a, PairingRole::Initiator, alice, std::nullopt);
    auto resp = responder.get();
    ASSERT_FALSE(resp);
    EXPECT_EQ(text_of(resp.error()), "ERR_IDENTITY_UNAVAILABLE: device identity state is poisoned");
    ASSERT_FALSE(init);
    EXPECT_EQ(init.error().kind, PairingError::Kind::Io);
  }
  {  // A peer that answers the first message with garbage of the right length.
    SocketPair sp;
    TestIdentity alice("A");
    auto fake = std::async(std::launch::async, [&] {
      auto m1 = read_pairing_frame(sp.b);
      EXPECT_TRUE(m1);
      EXPECT_EQ(m1->size(), 32u);
      std::vector<uint8_t> m2(48, 0x5a);
      EXPECT_TRUE(write_pairing_frame(sp.b, m2));
    });
    auto init = run_pairing_handshake(sp.a, PairingRole::Initiator, alice, std::nullopt);
    fake.get();
    ASSERT_FALSE(init);
    EXPECT_THAT(text_of(init.error()), HasSubstr("ERR_PAIRING_NOISE: "));
  }
  {  // A peer that closes before answering.
    SocketPair sp;
    TestIdentity alice("A");
    auto fake = std::async(std::launch::async, [&] {
      (void)read_pairing_frame(sp.b);
      sp.close_b();
    });
    auto init = run_pairing_handshake(sp.a, PairingRole::Initiator, alice, std::nullopt);
    fake.get();
    ASSERT_FALSE(init);
    EXPECT_EQ(text_of(init.error()), "ERR_PAIRING_IO: failed to fill whole buffer");
  }
}

TEST(EncryptedMessages, RefuseOversizeShortAndTamperedFrames) {
  SocketPair sp;
  TestIdentity alice("A"), bob("B");
  auto responder = std::async(std::launch::async, [&] { return run_pairing_handshake(sp.b, PairingRole::Responder, bob, std::nullopt); });
  auto init = run_pairing_handshake(sp.a, PairingRole::Initiator, alice, std::nullopt);
  auto resp = responder.get();
  ASSERT_TRUE(init && resp);

  // A reason long enough to push the plaintext past 65519 bytes: refused before sending.
  auto st = write_pairing_control(sp.a, init->transport, PairingControl::reject("busy", std::string(65500, 'x')));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, PairingError::Kind::Noise);
  char probe;
  EXPECT_EQ(::recv(sp.b, &probe, 1, MSG_DONTWAIT), -1);  // nothing was sent

  ASSERT_TRUE(write_pairing_frame(sp.a, std::vector<uint8_t>(15, 1)));
  auto short_frame = read_pairing_control(sp.b, resp->transport);
  ASSERT_FALSE(short_frame);
  EXPECT_EQ(short_frame.error().kind, PairingError::Kind::Noise);

  auto sealed = seal_pairing_message(init->transport, R"("Confirm")");
  ASSERT_TRUE(sealed);
  (*sealed)[0] ^= 0x80;
  ASSERT_TRUE(write_pairing_frame(sp.a, *sealed));
  auto tampered = read_pairing_control(sp.b, resp->transport);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().kind, PairingError::Kind::Noise);

  // Valid encryption of text that is not a control message is a JSON error.
  SocketPair sp2;
  auto responder2 = std::async(std::launch::async, [&] { return run_pairing_handshake(sp2.b, PairingRole::Responder, bob, std::nullopt); });
  auto init2 = run_pairing_handshake(sp2.a, PairingRole::Initiator, alice, std::nullopt);
  auto resp2 = responder2.get();
  ASSERT_TRUE(init2 && resp2);
  auto junk = seal_pairing_message(init2->transport, "not json");
  ASSERT_TRUE(write_pairing_frame(sp2.a, *junk));
  auto parsed = read_pairing_control(sp2.b, resp2->transport);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().kind, PairingError::Kind::Json);
}

// ---- error texts and codes ----

TEST(PairingErrorText, Prefixes) {
  EXPECT_EQ(text_of(PairingError::io("x")), "ERR_PAIRING_IO: x");
  EXPECT_EQ(text_of(PairingError::noise("x")), "ERR_PAIRING_NOISE: x");
  EXPECT_EQ(text_of(PairingError::json("x")), "ERR_PAIRING_JSON: x");
  EXPECT_EQ(text_of(PairingError::identity_unavailable("x")), "ERR_IDENTITY_UNAVAILABLE: x");
  EXPECT_EQ(text_of(PairingError::protocol("x")), "ERR_PAIRING_PROTOCOL: x");
  EXPECT_EQ(text_of(PairingError::trusted_store("x")), "ERR_TRUSTED_STORE: x");
  EXPECT_EQ(text_of(PairingError::unavailable("x")), "ERR_PAIRING_UNAVAILABLE: x");
  EXPECT_EQ(format_pairing_role(PairingRole::Initiator), "Initiator");
  EXPECT_EQ(format_pairing_role(PairingRole::Responder), "Responder");
}

TEST(RejectCodes, TextsAndParsing) {
  const std::pair<std::string_view, PairingRejectCode> known[] = {
      {"flash_connect_disallowed", PairingRejectCode::FlashConnectDisallowed},
      {"device_code_mismatch", PairingRejectCode::DeviceCodeMismatch},
      {"peer_rejected", PairingRejectCode::PeerRejected},
      {"initiator_cancelled", PairingRejectCode::InitiatorCancelled},
      {"self_identity", PairingRejectCode::SelfIdentity},
      {"timeout", PairingRejectCode::Timeout},
      {"busy", PairingRejectCode::Busy},
      {"connection_closed", PairingRejectCode::ConnectionClosed},
      {"trust_not_saved", PairingRejectCode::TrustNotSaved},
  };
  for (const auto& [text, code] : known) {
    EXPECT_EQ(parse_reject_code(text), code) << text;
    EXPECT_EQ(reject_code_text(code), text);
  }
  for (std::string_view other : {"Busy", "", "unknown", "busy ", "peer_rejected\n"})
    EXPECT_EQ(parse_reject_code(other), PairingRejectCode::Unknown) << other;
  EXPECT_EQ(reject_code_text(PairingRejectCode::Unknown), "unknown");
  EXPECT_EQ(reject_code_log_name(PairingRejectCode::FlashConnectDisallowed), "FlashConnectDisallowed");
  EXPECT_EQ(reject_code_log_name(PairingRejectCode::ConnectionClosed), "ConnectionClosed");
  EXPECT_EQ(reject_code_log_name(PairingRejectCode::Unknown), "Unknown");
}

TEST(MapPairingErrorCode, Table) {
  const std::pair<std::string, std::string_view> cases[] = {
      {"ERR_PAIRING_PROTOCOL: 目标设备不允许闪连", "ERR_PAIRING_FLASH_DISALLOWED"},
      {"ERR_PAIRING_IO: Address already in use (os error 98)", "ERR_PAIRING_SERVICE_UNAVAILABLE"},
      {"ERR_PAIRING_IO: 通常每个套接字地址只允许使用一次。 (os error 10048)", "ERR_PAIRING_SERVICE_UNAVAILABLE"},
      {"ERR_PAIRING_UNAVAILABLE: 配对监听尚未就绪", "ERR_PAIRING_SERVICE_UNAVAILABLE"},
      {"pairing listener stopped", "ERR_PAIRING_SERVICE_UNAVAILABLE"},
      {"ERR_PAIRING_IO: Connection refused (os error 111)", "ERR_PAIRING_TARGET_UNREACHABLE"},
      {"ERR_PAIRING_IO: 由于目标计算机积极拒绝，无法连接。 (os error 10061)", "ERR_PAIRING_TARGET_UNREACHABLE"},
      {"ERR_PAIRING_IO: connection timed out", "ERR_PAIRING_TIMEOUT"},
      {"ERR_PAIRING_IO: Connection timed out (os error 110)", "ERR_PAIRING_TIMEOUT"},
      {"ERR_PAIRING_IO: No route to host (os error 113)", "ERR_PAIRING_TIMEOUT"},
      {"ERR_PAIRING_IO: 连接尝试失败 (os error 10060)", "ERR_PAIRING_TIMEOUT"},
      {"没有可用的配对地址", "ERR_PAIRING_TIMEOUT"},
      {"ERR_PAIRING_IO: Connection reset by peer (os error 104)", "ERR_PAIRING_INTERRUPTED"},
      {"ERR_PAIRING_IO: Broken pipe (os error 32)", "ERR_PAIRING_INTERRUPTED"},
      {"ERR_PAIRING_IO: 远程主机重置了连接 (os error 10054)", "ERR_PAIRING_INTERRUPTED"},
      {"Kind(ConnectionReset)", "ERR_PAIRING_INTERRUPTED"},
      {"Kind(UnexpectedEof)", "ERR_PAIRING_INTERRUPTED"},
      {"ERR_PAIRING_IO: Permission denied (os error 13)", "ERR_PAIRING_SERVICE_UNAVAILABLE"},
      {"设备配对码不匹配", "ERR_PAIRING_CODE_MISMATCH"},
      {"wrong PIN", "ERR_PAIRING_CODE_MISMATCH"},
      {"verification failed", "ERR_PAIRING_CODE_MISMATCH"},
      {"对方拒绝了配对", "ERR_PAIRING_REJECTED"},
      {"配对请求过多", "ERR_PAIRING_TOO_MANY"},
      {"ERR_PAIRING_PROTOCOL: 只允许连接局域网配对端点", "ERR_PAIRING_FAILED"},
      {"ERR_PAIRING_IO: failed to fill whole buffer", "ERR_PAIRING_FAILED"},
      {"ERR_PAIRING_PROTOCOL: ERR_PAIRING_REMOTE_SIG_INVALID", "ERR_PAIRING_FAILED"},
      {"", "ERR_PAIRING_FAILED"},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(map_pairing_error_code(text), code) << text;
}

}  // namespace
}  // namespace danvelo::pairing
