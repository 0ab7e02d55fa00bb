#pragma once
// The pairing error with its text form, the reject codes, and the mapping of failure texts
// to the front end's error codes.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace danvelo::pairing {

struct PairingError {
  enum class Kind : uint8_t { Io, Noise, Json, IdentityUnavailable, Protocol, TrustedStore, Unavailable };

  Kind kind = Kind::Io;
  std::string detail;

  static PairingError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static PairingError noise(std::string text) { return {Kind::Noise, std::move(text)}; }
  static PairingError json(std::string text) { return {Kind::Json, std::move(text)}; }
  static PairingError identity_unavailable(std::string text) { return {Kind::IdentityUnavailable, std::move(text)}; }
  static PairingError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }
  static PairingError trusted_store(std::string text) { return {Kind::TrustedStore, std::move(text)}; }
  static PairingError unavailable(std::string text) { return {Kind::Unavailable, std::move(text)}; }

  bool operator==(const PairingError&) const = default;
};

template <class T>
using PairingResult = std::expected<T, PairingError>;
using PairingStatus = std::expected<void, PairingError>;

inline std::unexpected<PairingError> pairing_fail(PairingError e) { return std::unexpected<PairingError>(std::move(e)); }

// "ERR_PAIRING_IO: {detail}", "ERR_PAIRING_NOISE: ...", "ERR_PAIRING_JSON: ...",
// "ERR_IDENTITY_UNAVAILABLE: ...", "ERR_PAIRING_PROTOCOL: ...", "ERR_TRUSTED_STORE: ...",
// "ERR_PAIRING_UNAVAILABLE: ...".
std::string format_pairing_error(const PairingError& error);

// Protocol error codes raised by the wire protocol.
inline constexpr std::string_view kErrFrameLength = "ERR_PAIRING_FRAME_LENGTH";
inline constexpr std::string_view kErrHandshakeNotDone = "ERR_PAIRING_HANDSHAKE_NOT_DONE";
inline constexpr std::string_view kErrBindingLength = "ERR_PAIRING_BINDING_LENGTH";
inline constexpr std::string_view kErrRemoteName = "ERR_PAIRING_REMOTE_NAME";
inline constexpr std::string_view kErrRemotePubkeyLength = "ERR_PAIRING_REMOTE_PUBKEY_LENGTH";
inline constexpr std::string_view kErrRemoteSigLength = "ERR_PAIRING_REMOTE_SIG_LENGTH";
inline constexpr std::string_view kErrRemotePubkey = "ERR_PAIRING_REMOTE_PUBKEY";
inline constexpr std::string_view kErrRemoteSigInvalid = "ERR_PAIRING_REMOTE_SIG_INVALID";
inline constexpr std::string_view kErrNoiseParams = "ERR_PAIRING_NOISE_PARAMS";
inline constexpr std::string_view kErrCodeValueLength = "ERR_PAIRING_CODE_VALUE_LENGTH";
inline constexpr std::string_view kErrCodeCommitment = "ERR_PAIRING_CODE_COMMITMENT";

enum class PairingRejectCode : uint8_t {
  FlashConnectDisallowed = 0,
  DeviceCodeMismatch = 1,
  PeerRejected = 2,
  InitiatorCancelled = 3,
  SelfIdentity = 4,
  Timeout = 5,
  Busy = 6,
  ConnectionClosed = 7,
  Unknown = 8,
  TrustNotSaved = 9,  // the sender could not store the trust; the reason is the system's text
};

// "flash_connect_disallowed", ..., "unknown".
std::string_view reject_code_text(PairingRejectCode code);
// "FlashConnectDisallowed", ..., "Unknown" (for log lines).
std::string_view reject_code_log_name(PairingRejectCode code);
// The eight texts of values 0 to 7, compared whole and case-sensitively; anything else is Unknown.
PairingRejectCode parse_reject_code(std::string_view text);

// The front end's code for a failure text, by the first group with a matching substring.
std::string_view map_pairing_error_code(std::string_view failure_text);

}  // namespace danvelo::pairing
