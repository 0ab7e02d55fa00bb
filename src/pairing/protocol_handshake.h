#pragma once
// The pairing handshake, the same code for both roles: Noise NN over two frames, then the
// signed identity exchange and the verification code.
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "crypto/noise.h"
#include "identity/device_id.h"
#include "identity/identity_store.h"
#include "pairing/protocol.h"
#include "pairing/protocol_identity.h"

namespace danvelo::pairing {

// The local device identity as the handshake uses it. Failures become IdentityUnavailable.
class PairingIdentitySource {
 public:
  virtual ~PairingIdentitySource() = default;
  // The current display name and the 32-byte Ed25519 public key.
  virtual base::Result<identity::PublicIdentity> public_identity() = 0;
  // A pure Ed25519 signature of `message` with the device key.
  virtual base::Result<SignatureBytes> sign(std::span<const uint8_t> message) = 0;
};

// The device identity store as the handshake's identity source; a failure carries the
// identity error's text form.
class DeviceIdentitySource final : public PairingIdentitySource {
 public:
  explicit DeviceIdentitySource(identity::IdentityStore store) : store_(std::move(store)) {}
  base::Result<identity::PublicIdentity> public_identity() override;
  base::Result<SignatureBytes> sign(std::span<const uint8_t> message) override;

 private:
  identity::IdentityStore store_;
};

struct PairingHandshakeResult {
  VerifiedRemoteIdentity peer;
  std::string verification_code;            // six digits
  std::optional<std::string> peer_pairing_code;  // only from an initiator that sent one
  crypto::NoiseTransport transport;         // encrypts every later message on this connection
};

// The Noise handshake alone: the channel binding and the transport state.
struct NoiseChannel {
  ChannelBinding binding{};
  crypto::NoiseTransport transport;
};
PairingResult<NoiseChannel> run_noise_handshake(PairingSocket socket, PairingRole role);

// The local identity payload, signed over the binding; the pairing code only for an initiator.
PairingResult<IdentityPayload> make_identity_payload(PairingIdentitySource& identity, const ChannelBinding& binding,
                                                     PairingRole role, std::optional<std::string> pairing_code);

// The code exchange once both identity keys are fixed: the responder sends the commitment to
// its nonce, the initiator sends its nonce, the responder reveals its nonce and the initiator
// checks it against the commitment (Protocol "ERR_PAIRING_CODE_COMMITMENT" when it differs).
// Returns the verification code over both keys and both nonces. `local_nonce` is this side's
// fresh random nonce.
PairingResult<std::string> exchange_code_nonces(PairingSocket socket, crypto::NoiseTransport& transport, PairingRole role,
                                                const ChannelBinding& binding, const PublicKeyBytes& initiator_key,
                                                const PublicKeyBytes& responder_key, const CodeNonce& local_nonce);

// Runs on a connected blocking socket: Noise, identities, code nonces; any failure returns at once and the caller closes the
// connection. Only an initiator is given a pairing code.
PairingResult<PairingHandshakeResult> run_pairing_handshake(PairingSocket socket, PairingRole role,
                                                            PairingIdentitySource& identity,
                                                            std::optional<std::string> pairing_code);

}  // namespace danvelo::pairing
