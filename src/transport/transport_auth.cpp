#include "transport/transport_auth.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/json.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"
#include "pairing/protocol_identity.h"
#include "platform/platform_name.h"
#include "transport/auth_labels.h"
#include "transport/peer_name.h"

namespace danvelo::transport {
namespace {

namespace json = base::json;
using pairing::PairingRole;

constexpr std::string_view kRoleNames[] = {"initiator", "responder"};

std::string_view role_name(PairingRole role) { return kRoleNames[static_cast<size_t>(role)]; }

base::Result<PairingRole> read_role(const json::Value& v) {
  auto by_name = [](std::string_view name) -> base::Result<PairingRole> {
    if (name == "initiator") return PairingRole::Initiator;
    if (name == "responder") return PairingRole::Responder;
    return base::fail(json::unknown_variant(name, std::span<const std::string_view>(kRoleNames)));
  };
  if (v.is_string()) return by_name(v.get_ref<const std::string&>());
  // A unit variant may also come as a one-key object whose value is null.
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return by_name(v.begin().key());
  return base::fail(json::invalid_type(v, "enum PairingRole"));
}

base::Result<std::vector<uint8_t>> read_bytes(const json::Value& v) {
  if (!v.is_array()) return base::fail(json::invalid_type(v, "a sequence"));
  std::vector<uint8_t> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto b = json::as_u8(item);
    if (!b) return base::fail(b.error());
    out.push_back(*b);
  }
  return out;
}

template <size_t N>
std::span<const uint8_t, N> fixed(const std::vector<uint8_t>& v) {
  return std::span<const uint8_t, N>(v.data(), N);
}

base::Status system_random(std::span<uint8_t> out) { return crypto::fill_random(out); }

}  // namespace

std::string format_transport_auth_error(const TransportAuthError& error) {
  switch (error.kind) {
    case TransportAuthError::Kind::Identity: return "ERR_IDENTITY_UNAVAILABLE: " + identity::format_identity_error(error.identity);
    case TransportAuthError::Kind::Transport: return "ERR_TRANSPORT_AUTH: " + error.text;
    case TransportAuthError::Kind::Protocol: return "ERR_TRANSPORT_AUTH_PROTOCOL: " + error.text;
    case TransportAuthError::Kind::UntrustedDevice: return "ERR_TRANSPORT_UNTRUSTED_DEVICE";
  }
  return "ERR_TRANSPORT_AUTH_PROTOCOL: " + error.text;
}

std::array<uint8_t, kAuthTranscriptLen> build_auth_transcript(std::span<const uint8_t, kChannelBindingLen> binding,
                                                              PairingRole role, std::span<const uint8_t, 32> public_key,
                                                              std::span<const uint8_t, 32> nonce, const AuthLabels& labels) {
  std::array<uint8_t, kAuthTranscriptLen> t{};
  auto it = std::copy(labels.transcript_domain.begin(), labels.transcript_domain.end(), t.begin());
  it = std::copy(binding.begin(), binding.end(), it);
  *it++ = pairing::pairing_role_byte(role);
  it = std::copy(public_key.begin(), public_key.end(), it);
  std::copy(nonce.begin(), nonce.end(), it);
  return t;
}

std::string serialize_identity_proof(const IdentityProof& proof) {
  auto bytes = [](const std::vector<uint8_t>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      out += std::to_string(v[i]);
    }
    out.push_back(']');
    return out;
  };
  std::string out = fmt::format(R"({{"version":{},"role":"{}","public_key":{},"nonce":{},"signature":{})", proof.version,
                                role_name(proof.role), bytes(proof.public_key), bytes(proof.nonce), bytes(proof.signature));
  if (proof.display_name) out += R"(,"display_name":)" + json::dump_compact(json::Value(*proof.display_name));
  if (proof.platform) out += R"(,"platform":)" + json::dump_compact(json::Value(*proof.platform));
  out.push_back('}');
  return out;
}

base::Result<IdentityProof> parse_identity_proof(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return base::fail(value.error());
  static constexpr std::string_view kFields[] = {"version", "role", "public_key", "nonce", "signature"};
  auto reader = json::StructReader::open(*value, "struct IdentityProof", kFields);
  if (!reader) return base::fail(reader.error());
  IdentityProof proof;
  auto version = reader->required(0, [](const json::Value& v) { return json::as_u16(v); });
  if (!version) return base::fail(version.error());
  proof.version = *version;
  auto role = reader->required(1, read_role);
  if (!role) return base::fail(role.error());
  proof.role = *role;
  std::vector<uint8_t>* targets[] = {&proof.public_key, &proof.nonce, &proof.signature};
  for (size_t i = 0; i < 3; ++i) {
    auto b = reader->required(2 + i, read_bytes);
    if (!b) return base::fail(b.error());
    *targets[i] = std::move(*b);
  }
  // The said name and system: optional keys of the object form, each a text when present.
  if (value->is_object()) {
    std::optional<std::string>* said[] = {&proof.display_name, &proof.platform};
    static constexpr std::string_view kSaid[] = {"display_name", "platform"};
    for (size_t i = 0; i < 2; ++i) {
      auto it = value->find(std::string(kSaid[i]));
      if (it == value->end() || it->is_null()) continue;
      if (!it->is_string()) return base::fail(json::invalid_type(*it, "a string"));
      *said[i] = it->get<std::string>();
    }
  }
  return proof;
}

AuthResult<IdentityProof> create_identity_proof(const identity::IdentityStore& identity,
                                                std::span<const uint8_t, kChannelBindingLen> binding, PairingRole role,
                                                const AuthRandom& random, const AuthLabels& labels) {
  auto own = identity::device_public_identity(identity);
  if (!own) return std::unexpected(TransportAuthError::from_identity(own.error()));
  std::array<uint8_t, 32> nonce{};
  if (auto r = random ? random(nonce) : system_random(nonce); !r)
    return std::unexpected(TransportAuthError::protocol("unexpected situation"));
  auto transcript = build_auth_transcript(binding, role, own->public_key, nonce, labels);
  auto signature = identity::sign_with_device_key(identity, transcript);
  if (!signature) return std::unexpected(TransportAuthError::from_identity(signature.error()));
  IdentityProof proof;
  proof.version = kIdentityProofVersion;
  proof.role = role;
  proof.public_key.assign(own->public_key.begin(), own->public_key.end());
  proof.nonce.assign(nonce.begin(), nonce.end());
  proof.signature.assign(signature->begin(), signature->end());
  proof.display_name = own->display_name;
  proof.platform = platform::kPlatformName;
  // An older peer refuses a longer frame: the name is left out rather than the session lost.
  if (serialize_identity_proof(proof).size() > kMaxAuthFrameLen) proof.display_name.reset();
  return proof;
}

AuthResult<AuthenticatedPeer> verify_identity_proof(const identity::IdentityStore& identity, pairing::TrustedDeviceStore& store,
                                                    const IdentityProof& proof,
                                                    std::span<const uint8_t, kChannelBindingLen> binding, PairingRole peer_role,
                                                    const AuthLabels& labels) {
  auto protocol = [](std::string t) { return std::unexpected(TransportAuthError::protocol(std::move(t))); };
  if (proof.version != kIdentityProofVersion) return protocol(fmt::format("ERR_TRANSPORT_AUTH_VERSION: {}", proof.version));
  if (proof.role != peer_role) return protocol("ERR_TRANSPORT_AUTH_ROLE_MISMATCH");
  if (proof.public_key.size() != 32) return protocol("ERR_TRANSPORT_AUTH_PUBKEY_LENGTH");
  if (proof.nonce.size() != 32) return protocol("ERR_TRANSPORT_AUTH_NONCE_LENGTH");
  if (proof.signature.size() != 64) return protocol("ERR_TRANSPORT_AUTH_SIG_LENGTH");
  const auto key = fixed<32>(proof.public_key);
  if (!pairing::decodes_as_edwards_point(key)) return protocol("ERR_TRANSPORT_AUTH_PUBKEY");
  // libsodium's verification is the strict one: canonical S, R decodes, small-order R or key refused.
  auto transcript = build_auth_transcript(binding, peer_role, key, fixed<32>(proof.nonce), labels);
  if (!crypto::ed25519_verify(key, transcript, fixed<64>(proof.signature))) return protocol("ERR_TRANSPORT_AUTH_SIG_INVALID");
  auto own = identity::device_public_identity(identity);
  if (!own) return std::unexpected(TransportAuthError::from_identity(own.error()));
  if (std::ranges::equal(own->public_key, key)) return protocol("ERR_TRANSPORT_SELF_CONNECTION");
  pairing::PublicKeyBytes peer_key{};
  std::copy(key.begin(), key.end(), peer_key.begin());
  auto trusted = pairing::find_trusted_device_by_key(store, peer_key);
  if (!trusted) return std::unexpected(TransportAuthError::untrusted());
  auto named = proven_peer_name(trusted->display_name, proof.display_name, proof.platform);
  return AuthenticatedPeer{trusted->device_id, std::move(named.name), trusted->fingerprint, peer_key, std::move(named.platform),
                           named.renamed};
}

base::Task<AuthResult<void>> write_auth_frame(net::quic::SendStream& send, const IdentityProof& proof) {
  const std::string body = serialize_identity_proof(proof);
  if (body.size() > kMaxAuthFrameLen) co_return std::unexpected(TransportAuthError::protocol("ERR_TRANSPORT_AUTH_FRAME_TOO_LARGE"));
  std::vector<uint8_t> frame(4 + body.size());
  const auto n = static_cast<uint32_t>(body.size());
  frame[0] = static_cast<uint8_t>(n >> 24);
  frame[1] = static_cast<uint8_t>(n >> 16);
  frame[2] = static_cast<uint8_t>(n >> 8);
  frame[3] = static_cast<uint8_t>(n);
  std::memcpy(frame.data() + 4, body.data(), body.size());
  // Length and body in one write: the same stream bytes, in one packet.
  if (auto r = co_await send.write_all(frame); !r) co_return std::unexpected(TransportAuthError::transport(r.error()));
  co_return AuthResult<void>{};
}

AuthResult<IdentityProof> decode_auth_frame_body(std::span<const uint8_t> body) {
  auto proof = parse_identity_proof(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!proof) return std::unexpected(TransportAuthError::protocol(proof.error()));
  return *proof;
}

base::Task<AuthResult<IdentityProof>> read_auth_frame(net::quic::RecvStream& recv) {
  std::array<uint8_t, 4> header{};
  if (auto r = co_await recv.read_exact(header); !r) co_return std::unexpected(TransportAuthError::transport(r.error()));
  const uint32_t n = (uint32_t(header[0]) << 24) | (uint32_t(header[1]) << 16) | (uint32_t(header[2]) << 8) | header[3];
  if (n == 0 || n > kMaxAuthFrameLen) co_return std::unexpected(TransportAuthError::protocol("ERR_TRANSPORT_AUTH_FRAME_LENGTH"));
  std::vector<uint8_t> body(n);
  if (auto r = co_await recv.read_exact(body); !r) co_return std::unexpected(TransportAuthError::transport(r.error()));
  co_return decode_auth_frame_body(body);
}

AuthResult<ChannelBinding> export_channel_binding(const net::quic::Connection& connection, const AuthLabels& labels) {
  auto bytes = connection.export_keying_material(labels.exporter_label, std::span<const uint8_t>(), kChannelBindingLen);
  if (!bytes || bytes->size() != kChannelBindingLen)
    return std::unexpected(TransportAuthError::transport("ERR_TRANSPORT_CHANNEL_BINDING"));
  ChannelBinding binding{};
  std::copy(bytes->begin(), bytes->end(), binding.begin());
  return binding;
}

namespace {

base::Task<AuthResult<AuthenticatedPeer>> initiator_steps(net::quic::Connection& connection,
                                                                    const identity::IdentityStore& identity,
                                                                    pairing::TrustedDeviceStore& store, const AuthLabels& labels) {
  auto binding = export_channel_binding(connection, labels);
  if (!binding) co_return std::unexpected(binding.error());
  auto stream = co_await connection.open_bi();
  if (!stream) co_return std::unexpected(TransportAuthError::transport(stream.error()));
  auto proof = create_identity_proof(identity, *binding, PairingRole::Initiator, {}, labels);
  if (!proof) co_return std::unexpected(proof.error());
  if (auto w = co_await write_auth_frame(*stream->send, *proof); !w) co_return std::unexpected(w.error());
  if (!stream->send->finish()) co_return std::unexpected(TransportAuthError::transport("closed stream"));
  auto answer = co_await read_auth_frame(*stream->recv);
  if (!answer) co_return std::unexpected(answer.error());
  co_return verify_identity_proof(identity, store, *answer, *binding, PairingRole::Responder, labels);
}

base::Task<AuthResult<AuthenticatedPeer>> responder_steps(net::quic::Connection& connection,
                                                                    const identity::IdentityStore& identity,
                                                                    pairing::TrustedDeviceStore& store, const AuthLabels& labels) {
  auto binding = export_channel_binding(connection, labels);
  if (!binding) co_return std::unexpected(binding.error());
  // Signed while the dialler's frame is still on its way; sent, or its failure returned, only
  // once that frame has been checked.
  auto proof = create_identity_proof(identity, *binding, PairingRole::Responder, {}, labels);
  auto stream = co_await connection.accept_bi();
  if (!stream) co_return std::unexpected(TransportAuthError::transport(stream.error()));
  auto received = co_await read_auth_frame(*stream->recv);
  if (!received) co_return std::unexpected(received.error());
  auto peer = verify_identity_proof(identity, store, *received, *binding, PairingRole::Initiator, labels);
  if (!peer) co_return std::unexpected(peer.error());
  if (!proof) co_return std::unexpected(proof.error());
  if (auto w = co_await write_auth_frame(*stream->send, *proof); !w) co_return std::unexpected(w.error());
  if (!stream->send->finish()) co_return std::unexpected(TransportAuthError::transport("closed stream"));
  co_return peer;
}

}  // namespace

// Every step waits for the one before, so the exchange runs where the connection's operations
// complete without a hop to another thread.
base::Task<AuthResult<AuthenticatedPeer>> authenticate_as_initiator(net::quic::Connection& connection,
                                                                    const identity::IdentityStore& identity,
                                                                    pairing::TrustedDeviceStore& store, const AuthLabels& labels) {
  auto steps = initiator_steps(connection, identity, store, labels);
  if (auto home = connection.home_executor()) co_return co_await base::run_on(*home, std::move(steps));
  co_return co_await std::move(steps);
}

base::Task<AuthResult<AuthenticatedPeer>> authenticate_as_responder(net::quic::Connection& connection,
                                                                    const identity::IdentityStore& identity,
                                                                    pairing::TrustedDeviceStore& store, const AuthLabels& labels) {
  auto steps = responder_steps(connection, identity, store, labels);
  if (auto home = connection.home_executor()) co_return co_await base::run_on(*home, std::move(steps));
  co_return co_await std::move(steps);
}

}  // namespace danvelo::transport
