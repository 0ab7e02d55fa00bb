#pragma once
// Noise_NN_25519_ChaChaPoly_BLAKE2s: the NN handshake (two ephemeral keys, no static keys, no
// pre-shared key) with X25519, ChaCha20-Poly1305 (IETF) and BLAKE2s, on libsodium and libb2.
//
// A NoiseHandshake runs the two handshake messages; once finished it yields the handshake hash
// and turns into a NoiseTransport that holds the sending and receiving cipher states.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace danvelo::crypto {

inline constexpr std::string_view kNoiseNnProtocolName = "Noise_NN_25519_ChaChaPoly_BLAKE2s";
inline constexpr size_t kNoiseMaxMessageLength = 65535;
inline constexpr size_t kNoiseTagLength = 16;
inline constexpr size_t kNoiseMaxPlaintextLength = kNoiseMaxMessageLength - kNoiseTagLength;
inline constexpr size_t kNoiseDhLength = 32;
inline constexpr size_t kNoiseHashLength = 32;

using NoiseBytes = std::vector<uint8_t>;
using NoiseKey = std::array<uint8_t, 32>;
using NoiseHash = std::array<uint8_t, kNoiseHashLength>;

enum class NoiseRole { Initiator, Responder };

// The parameters named by a protocol name. Only Noise_NN_25519_ChaChaPoly_BLAKE2s is built.
struct NoiseParams {
  std::string_view name = kNoiseNnProtocolName;
};

// Refuses every other name with "unsupported noise protocol: {name}".
base::Result<NoiseParams> parse_noise_params(std::string_view protocol_name);

// One direction's key and nonce counter (starts at 0, one per message).
class NoiseCipherState {
 public:
  NoiseCipherState() = default;
  NoiseCipherState(const NoiseCipherState&) = delete;
  NoiseCipherState& operator=(const NoiseCipherState&) = delete;
  NoiseCipherState(NoiseCipherState&& other) noexcept;
  NoiseCipherState& operator=(NoiseCipherState&& other) noexcept;
  ~NoiseCipherState();

  void initialize_key(const NoiseKey& key);
  bool has_key() const { return has_key_; }
  uint64_t nonce() const { return nonce_; }

  // Without a key both pass the bytes through unchanged.
  base::Result<NoiseBytes> encrypt_with_ad(std::span<const uint8_t> ad, std::span<const uint8_t> plaintext);
  base::Result<NoiseBytes> decrypt_with_ad(std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext);

 private:
  NoiseKey key_{};
  uint64_t nonce_ = 0;
  bool has_key_ = false;
};

// The transport mode of a finished handshake. Each message must be at most 65535 bytes.
class NoiseTransport {
 public:
  NoiseTransport(NoiseCipherState send, NoiseCipherState receive);
  NoiseTransport(NoiseTransport&&) noexcept = default;
  NoiseTransport& operator=(NoiseTransport&&) noexcept = default;

  // Plaintext of at most 65519 bytes; the result carries the 16-byte tag.
  base::Result<NoiseBytes> encrypt(std::span<const uint8_t> plaintext);
  // Refuses a message shorter than the tag or whose tag does not verify.
  base::Result<NoiseBytes> decrypt(std::span<const uint8_t> ciphertext);

  uint64_t sending_nonce() const { return send_.nonce(); }
  uint64_t receiving_nonce() const { return receive_.nonce(); }

 private:
  NoiseCipherState send_;
  NoiseCipherState receive_;
};

class NoiseHandshake {
 public:
  static base::Result<NoiseHandshake> create(const NoiseParams& params, NoiseRole role,
                                             std::span<const uint8_t> prologue);

  NoiseHandshake(NoiseHandshake&&) noexcept;
  NoiseHandshake& operator=(NoiseHandshake&&) noexcept;
  NoiseHandshake(const NoiseHandshake&) = delete;
  NoiseHandshake& operator=(const NoiseHandshake&) = delete;
  ~NoiseHandshake();

  // Test hook: the ephemeral private key used instead of a random one.
  void set_ephemeral_for_test(const NoiseKey& private_key);

  // The next handshake message with `payload`; fails when it is the peer's turn, when the
  // handshake is over, or when the message would exceed 65535 bytes.
  base::Result<NoiseBytes> write_message(std::span<const uint8_t> payload);
  // Reads the peer's next handshake message and returns its payload.
  base::Result<NoiseBytes> read_message(std::span<const uint8_t> message);

  bool is_finished() const { return !failed_ && step_ >= 2; }
  NoiseRole role() const { return role_; }
  // The handshake hash h; the channel binding once finished.
  NoiseHash handshake_hash() const { return h_; }

  // Splits into the two cipher states; fails before the handshake has finished.
  base::Result<NoiseTransport> into_transport() &&;

 private:
  NoiseHandshake() = default;
  void mix_hash(std::span<const uint8_t> data);
  void mix_key(std::span<const uint8_t> input_key_material);
  base::Result<NoiseBytes> encrypt_and_hash(std::span<const uint8_t> plaintext);
  base::Result<NoiseBytes> decrypt_and_hash(std::span<const uint8_t> ciphertext);
  base::Status generate_ephemeral();
  base::Status mix_dh();
  void wipe();

  NoiseRole role_ = NoiseRole::Initiator;
  int step_ = 0;  // messages done: 0, 1 or 2
  bool failed_ = false;  // a failed message leaves the handshake unusable
  NoiseHash ck_{};
  NoiseHash h_{};
  NoiseCipherState cipher_;
  NoiseKey e_private_{};
  NoiseKey e_public_{};
  NoiseKey re_{};
  std::optional<NoiseKey> fixed_ephemeral_;
};

// The primitives as the Noise framework defines them over BLAKE2s; exposed for tests.
NoiseHash noise_hash(std::span<const uint8_t> data);
NoiseHash noise_hmac(std::span<const uint8_t> key, std::span<const uint8_t> data);
// HKDF(chaining_key, ikm) with two outputs.
std::array<NoiseHash, 2> noise_hkdf2(const NoiseHash& chaining_key, std::span<const uint8_t> ikm);

}  // namespace danvelo::crypto
