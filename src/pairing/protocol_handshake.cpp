#include "pairing/protocol_handshake.h"

#include "pairing/protocol_labels.h"

namespace danvelo::pairing {
namespace {

PairingError noise_error(const std::string& text) { return PairingError::noise(text); }

PairingStatus send_handshake_message(PairingSocket socket, crypto::NoiseHandshake& hs) {
  auto message = hs.write_message({});
  if (!message) return pairing_fail(noise_error(message.error()));
  if (message->empty()) return pairing_fail(PairingError::protocol(std::string(kErrFrameLength)));
  return write_pairing_frame(socket, *message);
}

PairingStatus receive_handshake_message(PairingSocket socket, crypto::NoiseHandshake& hs) {
  auto frame = read_pairing_frame(socket);
  if (!frame) return pairing_fail(frame.error());
  // The payload of a handshake message is not inspected.
  if (auto payload = hs.read_message(*frame); !payload) return pairing_fail(noise_error(payload.error()));
  return {};
}

}  // namespace

base::Result<identity::PublicIdentity> DeviceIdentitySource::public_identity() {
  auto r = identity::device_public_identity(store_);
  if (!r) return base::fail(identity::format_identity_error(r.error()));
  return std::move(*r);
}

base::Result<SignatureBytes> DeviceIdentitySource::sign(std::span<const uint8_t> message) {
  auto r = identity::sign_with_device_key(store_, message);
  if (!r) return base::fail(identity::format_identity_error(r.error()));
  return *r;
}

PairingResult<PairingHandshakeResult> run_pairing_handshake(PairingSocket socket, PairingRole role,
                                                            PairingIdentitySource& identity,
                                                            std::optional<std::string> pairing_code) {
  auto params = crypto::parse_noise_params(crypto::kNoiseNnProtocolName);
  if (!params) return pairing_fail(PairingError::protocol(std::string(kErrNoiseParams) + ": " + params.error()));
  const bool initiator = role == PairingRole::Initiator;
  auto hs = crypto::NoiseHandshake::create(*params, initiator ? crypto::NoiseRole::Initiator : crypto::NoiseRole::Responder,
                                           kPairingPrologue);
  if (!hs) return pairing_fail(noise_error(hs.error()));

  if (initiator) {
    if (auto st = send_handshake_message(socket, *hs); !st) return pairing_fail(st.error());
    if (auto st = receive_handshake_message(socket, *hs); !st) return pairing_fail(st.error());
  } else {
    if (auto st = receive_handshake_message(socket, *hs); !st) return pairing_fail(st.error());
    if (auto st = send_handshake_message(socket, *hs); !st) return pairing_fail(st.error());
  }
  if (!hs->is_finished()) return pairing_fail(PairingError::protocol(std::string(kErrHandshakeNotDone)));
  // The hash of this protocol is always 32 bytes, so ERR_PAIRING_BINDING_LENGTH cannot arise.
  static_assert(std::tuple_size_v<crypto::NoiseHash> == std::tuple_size_v<ChannelBinding>);
  const ChannelBinding binding = hs->handshake_hash();
  auto transport = std::move(*hs).into_transport();
  if (!transport) return pairing_fail(noise_error(transport.error()));

  auto local = identity.public_identity();
  if (!local) return pairing_fail(PairingError::identity_unavailable(local.error()));
  const PublicKeyBytes local_key = local->public_key;
  auto signature = identity.sign(build_identity_signing_message(binding, role, local_key, local->display_name));
  if (!signature) return pairing_fail(PairingError::identity_unavailable(signature.error()));
  IdentityPayload mine;
  mine.public_key.assign(local_key.begin(), local_key.end());
  mine.display_name = local->display_name;
  mine.signature.assign(signature->begin(), signature->end());
  if (initiator && pairing_code) mine.pairing_code = std::move(pairing_code);

  PairingResult<IdentityPayload> theirs;
  if (initiator) {
    if (auto st = write_identity_payload(socket, *transport, mine); !st) return pairing_fail(st.error());
    theirs = read_identity_payload(socket, *transport);
    if (!theirs) return pairing_fail(theirs.error());
  } else {
    theirs = read_identity_payload(socket, *transport);
    if (!theirs) return pairing_fail(theirs.error());
    if (auto st = write_identity_payload(socket, *transport, mine); !st) return pairing_fail(st.error());
  }

  auto peer = verify_remote_identity(binding, opposite_role(role), *theirs);
  if (!peer) return pairing_fail(peer.error());
  const PublicKeyBytes& initiator_key = initiator ? local_key : peer->public_key;
  const PublicKeyBytes& responder_key = initiator ? peer->public_key : local_key;
  std::string code = derive_verification_code(binding, initiator_key, responder_key);
  std::optional<std::string> peer_code = initiator ? std::nullopt : std::move(theirs->pairing_code);
  return PairingHandshakeResult{std::move(*peer), std::move(code), std::move(peer_code), std::move(*transport)};
}

}  // namespace danvelo::pairing
