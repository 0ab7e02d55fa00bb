// A host in the middle of a first pairing on 127.0.0.1: two honest services A and B, and an
// attacker M that A believes is B. M runs its own session with each side and chooses its
// identity key and its nonces after seeing everything it can see, aiming to show both users
// the same code. It can only guess: the code of each session depends on a nonce the honest
// side contributes after M's last free choice, or committed to before it.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <future>
#include <thread>

#include "diagnostics/log.h"
#include "identity/identity_store.h"
#include "pairing/flash_setting.h"
#include "pairing/pairing_listener.h"
#include "pairing/pairing_operations.h"
#include "pairing/pairing_session.h"
#include "pairing/protocol_handshake.h"
#include "platform/sim/sim_key_protection.h"
#include "platform/sim/sim_platform.h"
#include "platform/tcp.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"

namespace danvelo::pairing {
namespace {
using namespace std::chrono_literals;

template <class F>
bool wait_until(F&& done, std::chrono::milliseconds limit = 8000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

uint16_t free_port() {
  auto l = platform::TcpListener::bind_any(0);
  return l ? l->local_port() : 0;
}

class RawKey : public PairingIdentitySource {
 public:
  RawKey() { crypto_sign_keypair(public_key_.data(), secret_key_.data()); }
  base::Result<identity::PublicIdentity> public_identity() override { return identity::PublicIdentity{"Desk B", public_key_}; }
  base::Result<SignatureBytes> sign(std::span<const uint8_t> message) override {
    SignatureBytes sig{};
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_key_.data());
    return sig;
  }
  const PublicKeyBytes& key() const { return public_key_; }

 private:
  PublicKeyBytes public_key_{};
  std::array<uint8_t, 64> secret_key_{};
};

struct Honest {
  Honest(std::string name, platform::sim::SimKeyProtection& protection, uint16_t peer_port) {
    auto loaded = identity::load_or_create_identity(dir.path(), protection);
    EXPECT_TRUE(loaded);
    identity = std::make_shared<identity::IdentityStore>(*loaded);
    EXPECT_TRUE(identity::rename_identity(*identity, name));
    // A port found free can be taken by another program before the listener binds it: then it
    // starts again on a fresh one.
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (service) stop();
      port = free_port();
      PairingServiceOptions options;
      options.listen_port = port;
      options.peer_port = peer_port;
      service = start_pairing_listener(dir.path(), identity, &app, options);
      if (service->listener_ready) break;
    }
  }
  ~Honest() { stop(); }
  void stop() {
    service->listener_stop = true;
    EXPECT_TRUE(wait_until([&] { return service.use_count() == 1; }, 15000ms));
    service.reset();
  }
  std::optional<PairingSession> awaiting() {
    for (const auto& s : pairing_status_snapshot(*service).sessions)
      if (s.state == PairingSessionState::AwaitingConfirmation) return s;
    return std::nullopt;
  }
  PublicKeyBytes key() const { return identity::device_public_identity(*identity)->public_key; }

  testing::TempDir dir;
  testing::RecordingApp app;
  uint16_t port = 0;
  std::shared_ptr<identity::IdentityStore> identity;
  PairingServiceHandle service;
};

// M's best prediction of a session's code from what it knows: the nonce it cannot know yet
// is replaced by its best guess (all are equally good).
std::string predict(const ChannelBinding& binding, const PublicKeyBytes& ik, const PublicKeyBytes& rk, const CodeNonce& ni,
                    const CodeNonce& nr) {
  return derive_verification_code(binding, ik, rk, ni, nr);
}

// How long M may grind before its next message: a small part of the honest side's 10 s wait for
// it, so that a busy machine shortens the search instead of failing the session on a timeout.
class GrindBudget {
 public:
  bool left() { return std::chrono::steady_clock::now() < end_; }

 private:
  std::chrono::steady_clock::time_point end_ = std::chrono::steady_clock::now() + 2s;
};

CodeNonce nonce_from(uint32_t i) {
  CodeNonce n{};
  for (int k = 0; k < 4; ++k) n[k] = static_cast<uint8_t>(i >> (8 * k));
  return n;
}

struct Outcome {
  std::string code_with_a;
  std::string code_with_b;
  bool predicted_its_second_code = false;
};

// The attacker. `a_first`: finish the session with A before choosing anything for B;
// otherwise the other way round. Its table holds a few keys and it grinds nonces over them.
class Attacker {
 public:
  Attacker(uint16_t b_port, PublicKeyBytes b_key) : b_port_(b_port), b_key_(b_key), listener_(*platform::TcpListener::bind_any(0)) {
    keys_.resize(16);
  }
  uint16_t port() const { return listener_.local_port(); }

  Outcome run(bool a_first) {
    auto from_a = accept_a();
    auto to_b = platform::TcpStream::connect(platform::SocketAddress(asio::ip::make_address("127.0.0.1"), b_port_), 2000ms);
    EXPECT_TRUE(to_b);
    Outcome out;
    if (a_first) {
      out.code_with_a = as_responder(from_a.fd(), std::nullopt);
      auto [code, predicted] = as_initiator(to_b->fd(), out.code_with_a);
      out.code_with_b = code;
      out.predicted_its_second_code = predicted;
    } else {
      out.code_with_b = as_initiator(to_b->fd(), std::nullopt).first;
      auto responder = as_responder_predicting(from_a.fd(), out.code_with_b);
      out.code_with_a = responder.first;
      out.predicted_its_second_code = responder.second;
    }
    // Keep both connections open while the test reads what the users see.
    held_.push_back(std::move(from_a));
    held_.push_back(std::move(*to_b));
    return out;
  }

 private:
  platform::TcpStream accept_a() {
    (void)listener_.set_nonblocking(false);
    auto accepted = listener_.accept();
    EXPECT_TRUE(accepted);
    return std::move(accepted->stream);
  }

  // Session with A, M as responder, its choices made blind (target none).
  std::string as_responder(int fd, std::optional<std::string> target) { return responder_session(fd, target).first; }
  std::pair<std::string, bool> as_responder_predicting(int fd, const std::string& target) { return responder_session(fd, target); }

  std::pair<std::string, bool> responder_session(int fd, std::optional<std::string> target) {
    auto channel = run_noise_handshake(fd, PairingRole::Responder);
    EXPECT_TRUE(channel);
    auto theirs = read_identity_payload(fd, channel->transport);
    EXPECT_TRUE(theirs);
    auto a_identity = verify_remote_identity(channel->binding, PairingRole::Initiator, *theirs);
    EXPECT_TRUE(a_identity);
    const PublicKeyBytes a_key = a_identity->public_key;
    // Grind the key and the nonce M commits to; A's nonce is unknown, guessed as zero.
    size_t key_index = 0;
    CodeNonce nr = nonce_from(0);
    std::string predicted;
    if (target) {
      bool found = false;
      GrindBudget budget;
      for (size_t k = 0; k < keys_.size() && !found && budget.left(); ++k) {
        for (uint32_t i = 0; i < 16384 && !found && (i % 256 != 0 || budget.left()); ++i) {
          if (predict(channel->binding, a_key, keys_[k].key(), CodeNonce{}, nonce_from(i)) == *target) {
            key_index = k;
            nr = nonce_from(i);
            found = true;
          }
        }
      }
      predicted = predict(channel->binding, a_key, keys_[key_index].key(), CodeNonce{}, nr);
    }
    RawKey& me = keys_[key_index];
    auto mine = make_identity_payload(me, channel->binding, PairingRole::Responder, std::nullopt);
    EXPECT_TRUE(mine && write_identity_payload(fd, channel->transport, *mine));
    auto code = exchange_code_nonces(fd, channel->transport, PairingRole::Responder, channel->binding, a_key, me.key(), nr);
    EXPECT_TRUE(code);
    return {code.value_or(""), target && predicted == code.value_or("")};
  }

  // Session with B, M as initiator. After B's commitment, M grinds its own nonce towards the
  // target, standing in the commitment for B's nonce it has not seen.
  std::pair<std::string, bool> as_initiator(int fd, std::optional<std::string> target) {
    auto channel = run_noise_handshake(fd, PairingRole::Initiator);
    EXPECT_TRUE(channel);
    RawKey& me = keys_[0];
    auto mine = make_identity_payload(me, channel->binding, PairingRole::Initiator, std::nullopt);
    EXPECT_TRUE(mine && write_identity_payload(fd, channel->transport, *mine));
    auto theirs = read_identity_payload(fd, channel->transport);
    EXPECT_TRUE(theirs);
    EXPECT_TRUE(verify_remote_identity(channel->binding, PairingRole::Responder, *theirs));
    auto commitment = read_code_value(fd, channel->transport);
    EXPECT_TRUE(commitment);
    CodeNonce ni = nonce_from(0);
    std::string predicted;
    if (target) {
      GrindBudget budget;
      for (uint32_t i = 0; i < 1u << 18 && (i % 256 != 0 || budget.left()); ++i) {
        if (predict(channel->binding, me.key(), b_key_, nonce_from(i), *commitment) == *target) {
          ni = nonce_from(i);
          break;
        }
      }
      predicted = predict(channel->binding, me.key(), b_key_, ni, *commitment);
    }
    EXPECT_TRUE(write_code_value(fd, channel->transport, ni));
    auto nr = read_code_value(fd, channel->transport);
    EXPECT_TRUE(nr);
    EXPECT_EQ(commit_code_nonce(channel->binding, me.key(), b_key_, *nr), *commitment);
    const std::string code = derive_verification_code(channel->binding, me.key(), b_key_, ni, *nr);
    return {code, target && predicted == code};
  }

  uint16_t b_port_;
  PublicKeyBytes b_key_;
  platform::TcpListener listener_;
  std::vector<RawKey> keys_;
  std::vector<platform::TcpStream> held_;
};

TEST(PairingManInTheMiddle, CannotMatchTheCodesBetterThanChance) {
  ASSERT_GE(sodium_init(), 0);
  auto sim = platform::sim::install_sim_platform();
  testing::TempDir logs;
  sim.env->set("CHRONIK_DIR", logs.path().string());
  diagnostics::reset_logging_for_test();
  reset_flash_setting_for_test();
  platform::sim::SimKeyProtection protection;
  {
    Honest b("Desk B", protection, 0);
    Attacker m(b.port, b.key());
    Honest a("Desk A", protection, m.port());
    ASSERT_TRUE(a.service->listener_ready && b.service->listener_ready);

    for (int round = 0; round < 4; ++round) {
      const bool a_first = round % 2 == 0;
      auto started = start_outgoing_pairing(a.service, "disc-m" + std::to_string(round), {"127.0.0.1:" + std::to_string(m.port())},
                                            std::nullopt, std::nullopt);
      ASSERT_TRUE(started) << started.error().detail;
      const Outcome out = m.run(a_first);
      ASSERT_TRUE(wait_until([&] { return a.awaiting() && b.awaiting(); }));
      const auto seen_by_a = *a.awaiting()->verification_code;
      const auto seen_by_b = *b.awaiting()->verification_code;
      // M sees each user's code, but could not steer the second one onto the first.
      EXPECT_EQ(seen_by_a, out.code_with_a);
      EXPECT_EQ(seen_by_b, out.code_with_b);
      EXPECT_NE(seen_by_a, seen_by_b) << "round " << round;
      EXPECT_FALSE(out.predicted_its_second_code) << "round " << round;
      // Both users see different codes and reject.
      for (Honest* side : {&a, &b}) ASSERT_TRUE(reject_pairing_session(*side->service, side->awaiting()->session_id));
      ASSERT_TRUE(wait_until([&] { return !a.awaiting() && !b.awaiting(); }));
    }
    EXPECT_TRUE(list_trusted_devices(*a.service->trusted_store).empty());
    EXPECT_TRUE(list_trusted_devices(*b.service->trusted_store).empty());
  }
  reset_flash_setting_for_test();
  diagnostics::reset_logging_for_test();
  platform::reset();
}

}  // namespace
}  // namespace danvelo::pairing
