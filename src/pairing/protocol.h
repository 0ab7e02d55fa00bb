#pragma once
// Records of the pairing wire protocol: roles, the identity payload, the control message and
// their JSON forms, and the encrypted messages on a pairing connection.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/noise.h"
#include "pairing/protocol_error.h"
#include "pairing/protocol_frame.h"

namespace danvelo::pairing {

using PublicKeyBytes = std::array<uint8_t, 32>;
using SignatureBytes = std::array<uint8_t, 64>;
using ChannelBinding = std::array<uint8_t, 32>;

// The connecting side is the initiator (role value 0), the accepting side the responder (1).
enum class PairingRole : uint8_t { Initiator = 0, Responder = 1 };

// The role byte of the signed identity message: 1 initiator, 2 responder.
inline uint8_t pairing_role_byte(PairingRole role) { return role == PairingRole::Initiator ? 1 : 2; }
inline PairingRole opposite_role(PairingRole role) {
  return role == PairingRole::Initiator ? PairingRole::Responder : PairingRole::Initiator;
}
// "Initiator" or "Responder".
std::string_view format_pairing_role(PairingRole role);

// What each side sends, encrypted, after the handshake. Arrays are kept as received: their
// lengths are checked by verify_remote_identity.
struct IdentityPayload {
  std::vector<uint8_t> public_key;
  std::string display_name;
  std::vector<uint8_t> signature;
  std::optional<std::string> pairing_code;  // initiator only, for flash connect

  bool operator==(const IdentityPayload&) const = default;
};

// Compact JSON, keys public_key, display_name, signature[, pairing_code].
std::string identity_payload_json(const IdentityPayload& payload);
// Requires the three keys, byte arrays of integers 0..255; a missing or null pairing_code is
// absent; unknown keys are ignored; repeated keys are refused. Errors are Json.
PairingResult<IdentityPayload> parse_identity_payload(std::string_view json);

struct PairingControl {
  enum class Kind : uint8_t { Confirm, Reject };
  Kind kind = Kind::Confirm;
  std::string code;    // Reject: the text of a PairingRejectCode
  std::string reason;  // Reject: a user-readable text

  static PairingControl confirm() { return {}; }
  static PairingControl reject(std::string code, std::string reason) {
    return {Kind::Reject, std::move(code), std::move(reason)};
  }
  bool operator==(const PairingControl&) const = default;
};

// "Confirm" or {"Reject":{"code":...,"reason":...}}.
std::string pairing_control_json(const PairingControl& control);
// Also accepts {"Confirm":null} and a Reject body as a [code, reason] array. Errors are Json.
PairingResult<PairingControl> parse_pairing_control(std::string_view json);

// Encrypted messages: one JSON text per frame, through the connection's transport state.
// A plaintext over 65519 bytes is a Noise error and nothing is sent.
PairingStatus write_identity_payload(PairingSocket socket, crypto::NoiseTransport& transport, const IdentityPayload& payload);
PairingResult<IdentityPayload> read_identity_payload(PairingSocket socket, crypto::NoiseTransport& transport);
PairingStatus write_pairing_control(PairingSocket socket, crypto::NoiseTransport& transport, const PairingControl& control);
PairingResult<PairingControl> read_pairing_control(PairingSocket socket, crypto::NoiseTransport& transport);

// Through a frame reader: the control message once its frame is complete, nothing while it is
// not (the bytes received so far stay in the reader). Waits at most `wait`.
PairingResult<std::optional<PairingControl>> poll_pairing_control(PairingFrameReader& reader, crypto::NoiseTransport& transport,
                                                                  std::chrono::milliseconds wait);

// The 32-byte values of the code exchange (a commitment or a nonce): one encrypted frame each
// whose plaintext is exactly the 32 bytes; any other length is Protocol
// "ERR_PAIRING_CODE_VALUE_LENGTH".
PairingStatus write_code_value(PairingSocket socket, crypto::NoiseTransport& transport, std::span<const uint8_t, 32> value);
PairingResult<std::array<uint8_t, 32>> read_code_value(PairingSocket socket, crypto::NoiseTransport& transport);

// The encryption and decryption steps of the above, without the socket.
PairingResult<std::vector<uint8_t>> seal_pairing_message(crypto::NoiseTransport& transport, std::string_view plaintext);
PairingResult<std::string> open_pairing_message(crypto::NoiseTransport& transport, std::span<const uint8_t> frame);

}  // namespace danvelo::pairing
