#include "crypto/noise.h"

#include <blake2.h>
#include <sodium.h>

#include <cstring>
#include <limits>
#include <string>

namespace danvelo::crypto {
namespace {

constexpr size_t kBlockLength = 64;  // BLAKE2s block length, used by HMAC
constexpr uint64_t kMaxNonce = std::numeric_limits<uint64_t>::max();  // reserved

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// 32 zero bits, then the counter little-endian.
std::array<uint8_t, crypto_aead_chacha20poly1305_IETF_NPUBBYTES> nonce_bytes(uint64_t n) {
  std::array<uint8_t, crypto_aead_chacha20poly1305_IETF_NPUBBYTES> out{};
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(n >> (8 * i));
  return out;
}

void append(NoiseBytes& out, std::span<const uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

}  // namespace

base::Result<NoiseParams> parse_noise_params(std::string_view protocol_name) {
  if (protocol_name != kNoiseNnProtocolName) return base::fail("unsupported noise protocol: " + std::string(protocol_name));
  return NoiseParams{};
}

NoiseHash noise_hash(std::span<const uint8_t> data) {
  NoiseHash out{};
  blake2s_state s;
  blake2s_init(&s, out.size());
  blake2s_update(&s, data.data(), data.size());
  blake2s_final(&s, out.data(), out.size());
  return out;
}

NoiseHash noise_hmac(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  std::array<uint8_t, kBlockLength> block{};
  if (key.size() > kBlockLength) {
    NoiseHash k = noise_hash(key);
    std::memcpy(block.data(), k.data(), k.size());
  } else if (!key.empty()) {
    std::memcpy(block.data(), key.data(), key.size());
  }
  std::array<uint8_t, kBlockLength> pad{};
  for (size_t i = 0; i < kBlockLength; ++i) pad[i] = block[i] ^ 0x36;
  NoiseHash inner{};
  blake2s_state s;
  blake2s_init(&s, inner.size());
  blake2s_update(&s, pad.data(), pad.size());
  blake2s_update(&s, data.data(), data.size());
  blake2s_final(&s, inner.data(), inner.size());
  for (size_t i = 0; i < kBlockLength; ++i) pad[i] = block[i] ^ 0x5c;
  NoiseHash out{};
  blake2s_init(&s, out.size());
  blake2s_update(&s, pad.data(), pad.size());
  blake2s_update(&s, inner.data(), inner.size());
  blake2s_final(&s, out.data(), out.size());
  sodium_memzero(block.data(), block.size());
  sodium_memzero(pad.data(), pad.size());
  sodium_memzero(inner.data(), inner.size());
  sodium_memzero(&s, sizeof s);
  return out;
}

std::array<NoiseHash, 2> noise_hkdf2(const NoiseHash& chaining_key, std::span<const uint8_t> ikm) {
  NoiseHash temp = noise_hmac(chaining_key, ikm);
  const uint8_t one = 0x01;
  NoiseHash out1 = noise_hmac(temp, std::span<const uint8_t>(&one, 1));
  std::array<uint8_t, kNoiseHashLength + 1> second{};
  std::memcpy(second.data(), out1.data(), out1.size());
  second[kNoiseHashLength] = 0x02;
  NoiseHash out2 = noise_hmac(temp, second);
  sodium_memzero(temp.data(), temp.size());
  sodium_memzero(second.data(), second.size());
  return {out1, out2};
}

// ---- NoiseCipherState ----

NoiseCipherState::NoiseCipherState(NoiseCipherState&& other) noexcept
    : key_(other.key_), nonce_(other.nonce_), has_key_(other.has_key_) {
  sodium_memzero(other.key_.data(), other.key_.size());
  other.has_key_ = false;
}

NoiseCipherState& NoiseCipherState::operator=(NoiseCipherState&& other) noexcept {
  if (this != &other) {
    key_ = other.key_;
    nonce_ = other.nonce_;
    has_key_ = other.has_key_;
    sodium_memzero(other.key_.data(), other.key_.size());
    other.has_key_ = false;
  }
  return *this;
}

NoiseCipherState::~NoiseCipherState() { sodium_memzero(key_.data(), key_.size()); }

void NoiseCipherState::initialize_key(const NoiseKey& key) {
  key_ = key;
  nonce_ = 0;
  has_key_ = true;
}

base::Result<NoiseBytes> NoiseCipherState::encrypt_with_ad(std::span<const uint8_t> ad, std::span<const uint8_t> plaintext) {
  if (!has_key_) return NoiseBytes(plaintext.begin(), plaintext.end());
  if (nonce_ == kMaxNonce) return base::fail("nonce exhausted");
  if (!sodium_ready()) return base::fail("crypto library unavailable");
  NoiseBytes out(plaintext.size() + kNoiseTagLength);
  auto nonce = nonce_bytes(nonce_);
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(), plaintext.size(), ad.data(),
                                                ad.size(), nullptr, nonce.data(), key_.data()) != 0)
    return base::fail("encrypt error");
  out.resize(static_cast<size_t>(written));
  ++nonce_;
  return out;
}

base::Result<NoiseBytes> NoiseCipherState::decrypt_with_ad(std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext) {
  if (!has_key_) return NoiseBytes(ciphertext.begin(), ciphertext.end());
  if (nonce_ == kMaxNonce) return base::fail("nonce exhausted");
  if (ciphertext.size() < kNoiseTagLength) return base::fail("decrypt error: message shorter than its tag");
  if (!sodium_ready()) return base::fail("crypto library unavailable");
  NoiseBytes out(ciphertext.size() - kNoiseTagLength);
  auto nonce = nonce_bytes(nonce_);
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, ciphertext.data(), ciphertext.size(),
                                                ad.data(), ad.size(), nonce.data(), key_.data()) != 0)
    return base::fail("decrypt error: authentication failed");
  out.resize(static_cast<size_t>(written));
  ++nonce_;
  return out;
}

// ---- NoiseTransport ----

NoiseTransport::NoiseTransport(NoiseCipherState send, NoiseCipherState receive)
    : send_(std::move(send)), receive_(std::move(receive)) {}

base::Result<NoiseBytes> NoiseTransport::encrypt(std::span<const uint8_t> plaintext) {
  if (plaintext.size() > kNoiseMaxPlaintextLength)
    return base::fail("input error: plaintext of " + std::to_string(plaintext.size()) + " bytes exceeds " +
                      std::to_string(kNoiseMaxPlaintextLength));
  return send_.encrypt_with_ad({}, plaintext);
}

base::Result<NoiseBytes> NoiseTransport::decrypt(std::span<const uint8_t> ciphertext) {
  if (ciphertext.size() > kNoiseMaxMessageLength)
    return base::fail("input error: message of " + std::to_string(ciphertext.size()) + " bytes exceeds " +
                      std::to_string(kNoiseMaxMessageLength));
  return receive_.decrypt_with_ad({}, ciphertext);
}

// ---- NoiseHandshake ----

base::Result<NoiseHandshake> NoiseHandshake::create(const NoiseParams& params, NoiseRole role,
                                                    std::span<const uint8_t> prologue) {
  if (!sodium_ready()) return base::fail("crypto library unavailable");
  NoiseHandshake hs;
  hs.role_ = role;
  std::span<const uint8_t> name(reinterpret_cast<const uint8_t*>(params.name.data()), params.name.size());
  if (name.size() <= kNoiseHashLength) {
    std::memcpy(hs.h_.data(), name.data(), name.size());
  } else {
    hs.h_ = noise_hash(name);
  }
  hs.ck_ = hs.h_;
  hs.mix_hash(prologue);
  return hs;
}

NoiseHandshake::NoiseHandshake(NoiseHandshake&&) noexcept = default;
NoiseHandshake& NoiseHandshake::operator=(NoiseHandshake&&) noexcept = default;
NoiseHandshake::~NoiseHandshake() { wipe(); }

void NoiseHandshake::wipe() {
  sodium_memzero(ck_.data(), ck_.size());
  sodium_memzero(e_private_.data(), e_private_.size());
  if (fixed_ephemeral_) sodium_memzero(fixed_ephemeral_->data(), fixed_ephemeral_->size());
}

void NoiseHandshake::set_ephemeral_for_test(const NoiseKey& private_key) { fixed_ephemeral_ = private_key; }

void NoiseHandshake::mix_hash(std::span<const uint8_t> data) {
  blake2s_state s;
  blake2s_init(&s, h_.size());
  blake2s_update(&s, h_.data(), h_.size());
  blake2s_update(&s, data.data(), data.size());
  blake2s_final(&s, h_.data(), h_.size());
}

void NoiseHandshake::mix_key(std::span<const uint8_t> input_key_material) {
  auto [ck, temp_k] = noise_hkdf2(ck_, input_key_material);
  ck_ = ck;
  cipher_.initialize_key(temp_k);
  sodium_memzero(ck.data(), ck.size());
  sodium_memzero(temp_k.data(), temp_k.size());
}

base::Result<NoiseBytes> NoiseHandshake::encrypt_and_hash(std::span<const uint8_t> plaintext) {
  auto out = cipher_.encrypt_with_ad(h_, plaintext);
  if (!out) return out;
  mix_hash(*out);
  return out;
}

base::Result<NoiseBytes> NoiseHandshake::decrypt_and_hash(std::span<const uint8_t> ciphertext) {
  auto out = cipher_.decrypt_with_ad(h_, ciphertext);
  if (!out) return out;
  mix_hash(ciphertext);
  return out;
}

base::Status NoiseHandshake::generate_ephemeral() {
  if (fixed_ephemeral_) {
    e_private_ = *fixed_ephemeral_;
  } else {
    randombytes_buf(e_private_.data(), e_private_.size());
  }
  if (crypto_scalarmult_base(e_public_.data(), e_private_.data()) != 0) return base::fail("dh error: bad ephemeral key");
  return base::ok();
}

// ee: the shared secret of both ephemerals.
base::Status NoiseHandshake::mix_dh() {
  NoiseKey shared{};
  if (crypto_scalarmult(shared.data(), e_private_.data(), re_.data()) != 0)
    return base::fail("dh error: peer ephemeral key of small order");
  mix_key(shared);
  sodium_memzero(shared.data(), shared.size());
  return base::ok();
}

base::Result<NoiseBytes> NoiseHandshake::write_message(std::span<const uint8_t> payload) {
  const bool my_turn = (role_ == NoiseRole::Initiator) ? step_ == 0 : step_ == 1;
  if (failed_) return base::fail("state error: handshake failed earlier");
  if (is_finished()) return base::fail("state error: handshake already finished");
  if (!my_turn) return base::fail("state error: not our turn to write");
  // e (both messages), then ee in message 2, then the payload.
  const size_t extra = step_ == 0 ? 0 : kNoiseTagLength;
  if (kNoiseDhLength + payload.size() + extra > kNoiseMaxMessageLength)
    return base::fail("input error: handshake message exceeds " + std::to_string(kNoiseMaxMessageLength) + " bytes");
  if (auto st = generate_ephemeral(); !st) {
    failed_ = true;
    return std::unexpected(st.error());
  }
  NoiseBytes out;
  out.reserve(kNoiseDhLength + payload.size() + extra);
  append(out, e_public_);
  mix_hash(e_public_);
  if (step_ == 1) {
    if (auto st = mix_dh(); !st) {
      failed_ = true;
      return std::unexpected(st.error());
    }
  }
  auto body = encrypt_and_hash(payload);
  if (!body) {
    failed_ = true;
    return body;
  }
  append(out, *body);
  ++step_;
  return out;
}

base::Result<NoiseBytes> NoiseHandshake::read_message(std::span<const uint8_t> message) {
  const bool their_turn = (role_ == NoiseRole::Initiator) ? step_ == 1 : step_ == 0;
  if (failed_) return base::fail("state error: handshake failed earlier");
  if (is_finished()) return base::fail("state error: handshake already finished");
  if (!their_turn) return base::fail("state error: not our turn to read");
  const size_t minimum = kNoiseDhLength + (step_ == 0 ? 0 : kNoiseTagLength);
  if (message.size() > kNoiseMaxMessageLength || message.size() < minimum) {
    failed_ = true;
    return base::fail(message.size() < minimum ? std::string("input error: handshake message too short")
                                               : "input error: handshake message exceeds " +
                                                     std::to_string(kNoiseMaxMessageLength) + " bytes");
  }
  std::memcpy(re_.data(), message.data(), kNoiseDhLength);
  mix_hash(std::span<const uint8_t>(re_));
  if (step_ == 1) {
    if (auto st = mix_dh(); !st) {
      failed_ = true;
      return std::unexpected(st.error());
    }
  }
  auto payload = decrypt_and_hash(message.subspan(kNoiseDhLength));
  if (!payload) {
    failed_ = true;
    return payload;
  }
  ++step_;
  return payload;
}

base::Result<NoiseTransport> NoiseHandshake::into_transport() && {
  if (failed_ || !is_finished()) return base::fail("state error: handshake not finished");
  auto [k1, k2] = noise_hkdf2(ck_, {});
  NoiseCipherState c1, c2;
  c1.initialize_key(k1);
  c2.initialize_key(k2);
  sodium_memzero(k1.data(), k1.size());
  sodium_memzero(k2.data(), k2.size());
  wipe();
  if (role_ == NoiseRole::Initiator) return NoiseTransport(std::move(c1), std::move(c2));
  return NoiseTransport(std::move(c2), std::move(c1));
}

}  // namespace danvelo::crypto
