#include "pairing/protocol_handshake.h"

#include <sodium.h>

#include <algorithm>

#include "crypto/random.h"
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

PairingResult<NoiseChannel> run_noise_handshake(PairingSocket socket, PairingRole role) {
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
  return NoiseChannel{binding, std::move(*transport)};
}

PairingResult<IdentityPayload> make_identity_payload(PairingIdentitySource& identity, const ChannelBinding& binding,
                                                     PairingRole role, std::optional<std::string> pairing_code) {
  auto local = identity.public_identity();
  if (!local) return pairing_fail(PairingError::identity_unavailable(local.error()));
  auto signature = identity.sign(build_identity_signing_message(binding, role, local->public_key, local->display_name));
  if (!signature) return pairing_fail(PairingError::identity_unavailable(signature.error()));
  IdentityPayload mine;
  mine.public_key.assign(local->public_key.begin(), local->public_key.end());
  mine.display_name = local->display_name;
  mine.signature.assign(signature->begin(), signature->end());
  if (role == PairingRole::Initiator && pairing_code) mine.pairing_code = std::move(pairing_code);
  return mine;
}

PairingResult<std::string> exchange_code_nonces(PairingSocket socket, crypto::NoiseTransport& transport, PairingRole role,
                                                const ChannelBinding& binding, const PublicKeyBytes& initiator_key,
                                                const PublicKeyBytes& responder_key, const CodeNonce& local_nonce) {
  if (role == PairingRole::Responder) {
    const CodeCommitment commitment = commit_code_nonce(binding, initiator_key, responder_key, local_nonce);
    if (auto st = write_code_value(socket, transport, commitment); !st) return pairing_fail(st.error());
    auto initiator_nonce = read_code_value(socket, transport);
    if (!initiator_nonce) return pairing_fail(initiator_nonce.error());
    if (auto st = write_code_value(socket, transport, local_nonce); !st) return pairing_fail(st.error());
    return derive_verification_code(binding, initiator_key, responder_key, *initiator_nonce, local_nonce);
  }
  auto commitment = read_code_value(socket, transport);
  if (!commitment) return pairing_fail(commitment.error());
  if (auto st = write_code_value(socket, transport, local_nonce); !st) return pairing_fail(st.error());
  auto responder_nonce = read_code_value(socket, transport);
  if (!responder_nonce) return pairing_fail(responder_nonce.error());
  const CodeCommitment expected = commit_code_nonce(binding, initiator_key, responder_key, *responder_nonce);
  if (sodium_memcmp(expected.data(), commitment->data(), expected.size()) != 0)
    return pairing_fail(PairingError::protocol(std::string(kErrCodeCommitment)));
  return derive_verification_code(binding, initiator_key, responder_key, local_nonce, *responder_nonce);
}

PairingResult<PairingHandshakeResult> run_pairing_handshake(PairingSocket socket, PairingRole role,
                                                            PairingIdentitySource& identity,
                                                            std::optional<std::string> pairing_code) {
  const bool initiator = role == PairingRole::Initiator;
  // Each stage has a deadline of its own on a connection read through a reader.
  auto begin_stage = [&] {
    if (socket.reader) socket.reader->begin_stage();
  };
  begin_stage();
  auto channel = run_noise_handshake(socket, role);
  if (!channel) return pairing_fail(channel.error());
  const ChannelBinding& binding = channel->binding;
  crypto::NoiseTransport& transport = channel->transport;

  auto mine = make_identity_payload(identity, binding, role, std::move(pairing_code));
  if (!mine) return pairing_fail(mine.error());
  PublicKeyBytes local_key{};
  std::copy(mine->public_key.begin(), mine->public_key.end(), local_key.begin());

  PairingResult<IdentityPayload> theirs;
  begin_stage();
  if (initiator) {
    if (auto st = write_identity_payload(socket, transport, *mine); !st) return pairing_fail(st.error());
    theirs = read_identity_payload(socket, transport);
    if (!theirs) return pairing_fail(theirs.error());
  } else {
    theirs = read_identity_payload(socket, transport);
    if (!theirs) return pairing_fail(theirs.error());
    if (auto st = write_identity_payload(socket, transport, *mine); !st) return pairing_fail(st.error());
  }

  auto peer = verify_remote_identity(binding, opposite_role(role), *theirs);
  if (!peer) return pairing_fail(peer.error());
  const PublicKeyBytes& initiator_key = initiator ? local_key : peer->public_key;
  const PublicKeyBytes& responder_key = initiator ? peer->public_key : local_key;

  // Both keys are fixed now; the code depends on nonces neither side can choose after seeing
  // the other's.
  CodeNonce nonce{};
  if (auto st = crypto::fill_random(nonce); !st) return pairing_fail(PairingError::protocol(st.error()));
  begin_stage();
  auto code = exchange_code_nonces(socket, transport, role, binding, initiator_key, responder_key, nonce);
  sodium_memzero(nonce.data(), nonce.size());
  if (!code) return pairing_fail(code.error());
  std::optional<std::string> peer_code = initiator ? std::nullopt : std::move(theirs->pairing_code);
  return PairingHandshakeResult{std::move(*peer), std::move(*code), std::move(peer_code), std::move(transport)};
}

}  // namespace danvelo::pairing
