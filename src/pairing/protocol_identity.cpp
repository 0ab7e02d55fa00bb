#include "pairing/protocol_identity.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>

#include "base/unicode.h"
#include "crypto/blake3.h"
#include "identity/device_id.h"
#include "pairing/protocol_labels.h"

namespace danvelo::pairing {
namespace {

// Arithmetic modulo p = 2^255 - 19 in five 51-bit limbs, enough to test whether an encoded y
// has a matching x on the curve -x^2 + y^2 = 1 + d x^2 y^2.
using Fe = std::array<uint64_t, 5>;
__extension__ typedef unsigned __int128 u128;
constexpr uint64_t kMask51 = (uint64_t{1} << 51) - 1;
constexpr Fe kOne = {1, 0, 0, 0, 0};
constexpr Fe kD = {929955233495203, 466365720129213, 1662059464998953, 2033849074728123, 1442794654840575};

uint64_t load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

Fe fe_from_bytes(std::span<const uint8_t, 32> b) {
  const uint64_t w0 = load64(b.data()), w1 = load64(b.data() + 8), w2 = load64(b.data() + 16),
                 w3 = load64(b.data() + 24) & 0x7fffffffffffffffULL;  // the top bit is the sign of x
  return {w0 & kMask51, ((w0 >> 51) | (w1 << 13)) & kMask51, ((w1 >> 38) | (w2 << 26)) & kMask51,
          ((w2 >> 25) | (w3 << 39)) & kMask51, (w3 >> 12) & kMask51};
}

Fe fe_carry(std::array<u128, 5> r) {
  for (int i = 0; i < 4; ++i) {
    r[i + 1] += r[i] >> 51;
    r[i] &= kMask51;
  }
  r[0] += (r[4] >> 51) * 19;
  r[4] &= kMask51;
  r[1] += r[0] >> 51;
  r[0] &= kMask51;
  return {static_cast<uint64_t>(r[0]), static_cast<uint64_t>(r[1]), static_cast<uint64_t>(r[2]),
          static_cast<uint64_t>(r[3]), static_cast<uint64_t>(r[4])};
}

Fe fe_mul(const Fe& a, const Fe& b) {
  auto m = [](uint64_t x, uint64_t y) { return static_cast<u128>(x) * y; };
  const uint64_t b1 = b[1] * 19, b2 = b[2] * 19, b3 = b[3] * 19, b4 = b[4] * 19;
  return fe_carry({m(a[0], b[0]) + m(a[1], b4) + m(a[2], b3) + m(a[3], b2) + m(a[4], b1),
                   m(a[0], b[1]) + m(a[1], b[0]) + m(a[2], b4) + m(a[3], b3) + m(a[4], b2),
                   m(a[0], b[2]) + m(a[1], b[1]) + m(a[2], b[0]) + m(a[3], b4) + m(a[4], b3),
                   m(a[0], b[3]) + m(a[1], b[2]) + m(a[2], b[1]) + m(a[3], b[0]) + m(a[4], b4),
                   m(a[0], b[4]) + m(a[1], b[3]) + m(a[2], b[2]) + m(a[3], b[1]) + m(a[4], b[0])});
}

Fe fe_add(const Fe& a, const Fe& b) {
  return fe_carry({u128{a[0]} + b[0], u128{a[1]} + b[1], u128{a[2]} + b[2], u128{a[3]} + b[3], u128{a[4]} + b[4]});
}

// a - b as a + 2p - b, so no limb goes negative.
Fe fe_sub(const Fe& a, const Fe& b) {
  constexpr uint64_t two_p0 = 2 * (kMask51 - 18), two_pi = 2 * kMask51;
  return fe_carry({u128{a[0]} + two_p0 - b[0], u128{a[1]} + two_pi - b[1], u128{a[2]} + two_pi - b[2],
                   u128{a[3]} + two_pi - b[3], u128{a[4]} + two_pi - b[4]});
}

// The unique representative below p.
Fe fe_canonical(Fe a) {
  for (int pass = 0; pass < 2; ++pass) a = fe_carry({a[0], a[1], a[2], a[3], a[4]});
  const bool at_least_p = a[4] == kMask51 && a[3] == kMask51 && a[2] == kMask51 && a[1] == kMask51 && a[0] >= kMask51 - 18;
  if (at_least_p) a = {a[0] - (kMask51 - 18), 0, 0, 0, 0};
  return a;
}

// a^((p-1)/2): 1 for a non-zero square, 0 for zero, p-1 otherwise. (p-1)/2 = 2^254 - 10 has
// bits 253..4 set and bits 3..0 = 0110.
Fe fe_legendre(const Fe& a) {
  Fe r = kOne;
  for (int bit = 253; bit >= 0; --bit) {
    r = fe_mul(r, r);
    const bool set = bit >= 4 || bit == 1 || bit == 2;
    if (set) r = fe_mul(r, a);
  }
  return r;
}

}  // namespace

bool decodes_as_edwards_point(std::span<const uint8_t, 32> encoding) {
  // x^2 = (y^2 - 1) / (d y^2 + 1); the denominator is never zero since -1/d is not a square.
  const Fe y = fe_from_bytes(encoding);
  const Fe y2 = fe_mul(y, y);
  const Fe u = fe_sub(y2, kOne);
  const Fe v = fe_add(fe_mul(kD, y2), kOne);
  const Fe chi = fe_canonical(fe_legendre(fe_mul(u, v)));
  const Fe zero{};
  return chi == kOne || chi == zero;
}

bool is_valid_device_name(std::string_view name) {
  if (!base::is_valid_utf8(name)) return false;
  size_t count = 0;
  size_t pos = 0;
  while (pos < name.size()) {
    const char32_t cp = base::decode_utf8_at(name, pos);
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return false;
    if (++count > 64) return false;
  }
  return count >= 1;
}

std::vector<uint8_t> build_identity_signing_message(const ChannelBinding& binding, PairingRole role,
                                                    const PublicKeyBytes& public_key, std::string_view display_name) {
  std::vector<uint8_t> out;
  out.reserve(97 + display_name.size());
  out.insert(out.end(), kIdentitySignatureDomain.begin(), kIdentitySignatureDomain.end());
  out.insert(out.end(), binding.begin(), binding.end());
  out.push_back(pairing_role_byte(role));
  out.insert(out.end(), public_key.begin(), public_key.end());
  const auto n = static_cast<uint32_t>(display_name.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
  out.insert(out.end(), display_name.begin(), display_name.end());
  return out;
}

CodeCommitment commit_code_nonce(const ChannelBinding& binding, const PublicKeyBytes& initiator_key,
                                 const PublicKeyBytes& responder_key, const CodeNonce& responder_nonce) {
  crypto::Blake3Hasher hasher;
  hasher.update(kPairingCommitLabel);
  hasher.update(binding);
  hasher.update(initiator_key);
  hasher.update(responder_key);
  hasher.update(responder_nonce);
  return hasher.finalize();
}

std::string derive_verification_code(const ChannelBinding& binding, const PublicKeyBytes& initiator_key,
                                     const PublicKeyBytes& responder_key, const CodeNonce& initiator_nonce,
                                     const CodeNonce& responder_nonce) {
  crypto::Blake3Hasher hasher;
  hasher.update(kPairingCodeNonceLabel);
  hasher.update(binding);
  hasher.update(initiator_key);
  hasher.update(responder_key);
  hasher.update(initiator_nonce);
  hasher.update(responder_nonce);
  const crypto::Blake3Digest digest = hasher.finalize();
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | digest[i];
  char text[8];
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(value % 1000000));
  return text;
}

PairingResult<VerifiedRemoteIdentity> verify_remote_identity(const ChannelBinding& binding, PairingRole peer_role,
                                                             const IdentityPayload& payload) {
  auto protocol_error = [](std::string_view code) { return pairing_fail(PairingError::protocol(std::string(code))); };
  if (!is_valid_device_name(payload.display_name)) return protocol_error(kErrRemoteName);
  if (payload.public_key.size() != 32) return protocol_error(kErrRemotePubkeyLength);
  if (payload.signature.size() != 64) return protocol_error(kErrRemoteSigLength);
  PublicKeyBytes key{};
  std::memcpy(key.data(), payload.public_key.data(), key.size());
  if (!decodes_as_edwards_point(key)) return protocol_error(kErrRemotePubkey);
  const std::vector<uint8_t> message = build_identity_signing_message(binding, peer_role, key, payload.display_name);
  // libsodium refuses a non-canonical S and small-order R and A values.
  if (sodium_init() < 0 ||
      crypto_sign_verify_detached(payload.signature.data(), message.data(), message.size(), key.data()) != 0)
    return protocol_error(kErrRemoteSigInvalid);
  // The name is shown and stored without bidirectional controls, which could disguise it.
  auto shown_name = base::shown_device_name(payload.display_name);
  if (!shown_name) return protocol_error(kErrRemoteName);
  identity::DeviceIdentifiers ids = identity::derive_device_id(key);
  return VerifiedRemoteIdentity{std::move(ids.device_id), std::move(ids.fingerprint), std::move(*shown_name), key};
}

}  // namespace danvelo::pairing
