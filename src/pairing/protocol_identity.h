#pragma once
// The identity check of a pairing: the signed identity message, the verification of the
// peer's payload, and the six-digit verification code both users compare.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pairing/protocol.h"

namespace danvelo::pairing {

// The peer as established by the identity check.
struct VerifiedRemoteIdentity {
  std::string device_id;
  std::string fingerprint;
  std::string display_name;
  PublicKeyBytes public_key{};
};

// The device-name rule: 1 to 64 code points, none below U+0020 or in U+007F..U+009F, valid
// UTF-8. Blanks count and are kept.
bool is_valid_device_name(std::string_view name);

// domain label (28) | binding (32) | role byte (1) | public key (32) | name length (4, BE) | name.
std::vector<uint8_t> build_identity_signing_message(const ChannelBinding& binding, PairingRole role,
                                                    const PublicKeyBytes& public_key, std::string_view display_name);

// A fresh random value each side contributes to the verification code once both identity
// keys are fixed; the responder commits to its own before it sees the initiator's.
using CodeNonce = std::array<uint8_t, 32>;
using CodeCommitment = std::array<uint8_t, 32>;

// BLAKE3(commit label | binding | initiator key | responder key | responder nonce).
CodeCommitment commit_code_nonce(const ChannelBinding& binding, const PublicKeyBytes& initiator_key,
                                 const PublicKeyBytes& responder_key, const CodeNonce& responder_nonce);

// BLAKE3(code label | binding | initiator key | responder key | initiator nonce | responder
// nonce); first 8 bytes big-endian mod 10^6, six digits with leading zeros.
std::string derive_verification_code(const ChannelBinding& binding, const PublicKeyBytes& initiator_key,
                                     const PublicKeyBytes& responder_key, const CodeNonce& initiator_nonce,
                                     const CodeNonce& responder_nonce);

// Checks, in order: name, key length, signature length, key decodes as an Edwards point,
// strict Ed25519 signature over the rebuilt message; then derives the peer's id and fingerprint.
// The returned name has its bidirectional controls dropped (a name of nothing else is refused).
PairingResult<VerifiedRemoteIdentity> verify_remote_identity(const ChannelBinding& binding, PairingRole peer_role,
                                                             const IdentityPayload& payload);

// Whether 32 bytes decompress to a point of the Ed25519 curve (any order, y read modulo p).
bool decodes_as_edwards_point(std::span<const uint8_t, 32> encoding);

}  // namespace danvelo::pairing
