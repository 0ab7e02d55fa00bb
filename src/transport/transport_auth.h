#pragma once
// Mutual authentication inside a new transport connection: each side sends one IdentityProof (a
// signature by its device key over a transcript bound to this TLS session) in one length-prefixed
// JSON frame on the first bidirectional stream, which the dialling side opens. The accepting side
// checks the dialler's proof before it answers with its own.
#include <array>
#include <optional>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "identity/identity_error.h"
#include "identity/identity_store.h"
#include "net/quic/quic.h"
#include "pairing/protocol.h"
#include "pairing/trusted_store.h"
#include "transport/auth_labels.h"

namespace danvelo::transport {

inline constexpr size_t kChannelBindingLen = 32;
inline constexpr size_t kAuthTranscriptLen = 123;
inline constexpr uint32_t kMaxAuthFrameLen = 1024;
inline constexpr uint16_t kIdentityProofVersion = 1;

using ChannelBinding = std::array<uint8_t, kChannelBindingLen>;

struct IdentityProof {
  uint16_t version = kIdentityProofVersion;
  pairing::PairingRole role = pairing::PairingRole::Initiator;
  std::vector<uint8_t> public_key;
  std::vector<uint8_t> nonce;
  std::vector<uint8_t> signature;
  // What the device calls itself and the system it runs, sent beside the signed fields; they are as
  // authentic as the signature because the frame travels on the connection it binds. Absent from
  // older peers, and left out when the frame would pass kMaxAuthFrameLen.
  std::optional<std::string> display_name;
  std::optional<std::string> platform;
  bool operator==(const IdentityProof&) const = default;
};

struct AuthenticatedPeer {
  std::string device_id;
  std::string display_name;  // by proven_peer_name: the newest name the device proved
  std::string fingerprint;
  pairing::PublicKeyBytes public_key{};
  std::string platform;      // the mark the device proved, or empty
  bool renamed = false;      // display_name is newer than the trusted record's
  bool operator==(const AuthenticatedPeer&) const = default;
};

struct TransportAuthError {
  enum class Kind { Identity, Transport, Protocol, UntrustedDevice };
  Kind kind;
  std::string text;                    // Transport, Protocol
  identity::IdentityError identity{};  // Identity

  static TransportAuthError transport(std::string t) { return {Kind::Transport, std::move(t)}; }
  static TransportAuthError protocol(std::string t) { return {Kind::Protocol, std::move(t)}; }
  static TransportAuthError from_identity(identity::IdentityError e) { return {Kind::Identity, {}, std::move(e)}; }
  static TransportAuthError untrusted() { return {Kind::UntrustedDevice, {}}; }
  bool operator==(const TransportAuthError&) const = default;
};

template <class T>
using AuthResult = std::expected<T, TransportAuthError>;

// "ERR_IDENTITY_UNAVAILABLE: {e}", "ERR_TRANSPORT_AUTH: {t}", "ERR_TRANSPORT_AUTH_PROTOCOL: {t}",
// "ERR_TRANSPORT_UNTRUSTED_DEVICE".
std::string format_transport_auth_error(const TransportAuthError& error);

// The 123-byte signed message: domain, binding, role byte, public key, nonce.
std::array<uint8_t, kAuthTranscriptLen> build_auth_transcript(std::span<const uint8_t, kChannelBindingLen> binding,
                                                              pairing::PairingRole role, std::span<const uint8_t, 32> public_key,
                                                              std::span<const uint8_t, 32> nonce,
                                                              const AuthLabels& labels = kTransportAuthLabels);

// Compact JSON, keys in field order, byte strings as arrays of numbers; the said name and system
// last, when present.
std::string serialize_identity_proof(const IdentityProof& proof);
// The reader: an object (any key order, unknown keys skipped, each field exactly once) or an array
// of the five values; the error is the JSON reader's message. The object form may say the name and
// system (texts).
base::Result<IdentityProof> parse_identity_proof(std::string_view text);

using AuthRandom = std::function<base::Status(std::span<uint8_t>)>;

AuthResult<IdentityProof> create_identity_proof(const identity::IdentityStore& identity,
                                                std::span<const uint8_t, kChannelBindingLen> binding, pairing::PairingRole role,
                                                const AuthRandom& random = {}, const AuthLabels& labels = kTransportAuthLabels);
// The checks in their fixed order; the first failure is returned.
AuthResult<AuthenticatedPeer> verify_identity_proof(const identity::IdentityStore& identity, pairing::TrustedDeviceStore& store,
                                                    const IdentityProof& proof,
                                                    std::span<const uint8_t, kChannelBindingLen> binding,
                                                    pairing::PairingRole peer_role, const AuthLabels& labels = kTransportAuthLabels);

// The 4-byte big-endian length and the JSON.
base::Task<AuthResult<void>> write_auth_frame(net::quic::SendStream& send, const IdentityProof& proof);
base::Task<AuthResult<IdentityProof>> read_auth_frame(net::quic::RecvStream& recv);
// The frame body's reader, without the stream (for the fuzz target and tests).
AuthResult<IdentityProof> decode_auth_frame_body(std::span<const uint8_t> body);

AuthResult<ChannelBinding> export_channel_binding(const net::quic::Connection& connection,
                                                  const AuthLabels& labels = kTransportAuthLabels);

base::Task<AuthResult<AuthenticatedPeer>> authenticate_as_initiator(net::quic::Connection& connection,
                                                                    const identity::IdentityStore& identity,
                                                                    pairing::TrustedDeviceStore& store,
                                                                    const AuthLabels& labels = kTransportAuthLabels);
base::Task<AuthResult<AuthenticatedPeer>> authenticate_as_responder(net::quic::Connection& connection,
                                                                    const identity::IdentityStore& identity,
                                                                    pairing::TrustedDeviceStore& store,
                                                                    const AuthLabels& labels = kTransportAuthLabels);

}  // namespace danvelo::transport
