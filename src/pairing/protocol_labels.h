#pragma once
// The fixed labels of the pairing protocol. Every installation must use these exact bytes:
// changing any of them breaks pairing with every other installation. Never change them.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace danvelo::pairing {

namespace labels_detail {
template <size_t N>
constexpr std::array<uint8_t, N - 1> bytes_without_terminator(const char (&text)[N]) {
  std::array<uint8_t, N - 1> out{};
  for (size_t i = 0; i + 1 < N; ++i) out[i] = static_cast<uint8_t>(text[i]);
  return out;
}
template <size_t N>
constexpr std::array<uint8_t, N> bytes_with_terminator(const char (&text)[N]) {
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>(text[i]);
  return out;
}
}  // namespace labels_detail

// Noise prologue: 18 ASCII bytes, no terminating zero. Version 2 adds the committed code nonces,
// so a build that speaks version 1 fails at the first handshake message.
inline constexpr auto kPairingPrologue = labels_detail::bytes_without_terminator("danvelo-pairing/v2");
static_assert(kPairingPrologue.size() == 18);

// Domain of the signed identity message: 27 ASCII bytes and one zero byte.
inline constexpr auto kIdentitySignatureDomain = labels_detail::bytes_with_terminator("danvelo-pairing-identity-v1");
static_assert(kIdentitySignatureDomain.size() == 28 && kIdentitySignatureDomain[27] == 0);

// Label of the verification code over both identity keys and both code nonces: 23 ASCII bytes
// and one zero byte.
inline constexpr auto kPairingCodeNonceLabel = labels_detail::bytes_with_terminator("danvelo-pairing-code-v2");
static_assert(kPairingCodeNonceLabel.size() == 24 && kPairingCodeNonceLabel[23] == 0);

// Label of the responder's commitment to its code nonce: 25 ASCII bytes and one zero byte.
inline constexpr auto kPairingCommitLabel = labels_detail::bytes_with_terminator("danvelo-pairing-commit-v1");
static_assert(kPairingCommitLabel.size() == 26 && kPairingCommitLabel[25] == 0);

}  // namespace danvelo::pairing
