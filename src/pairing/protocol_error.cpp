#include "pairing/protocol_error.h"

#include <array>

namespace danvelo::pairing {

std::string format_pairing_error(const PairingError& error) {
  std::string_view prefix;
  switch (error.kind) {
    case PairingError::Kind::Io: prefix = "ERR_PAIRING_IO"; break;
    case PairingError::Kind::Noise: prefix = "ERR_PAIRING_NOISE"; break;
    case PairingError::Kind::Json: prefix = "ERR_PAIRING_JSON"; break;
    case PairingError::Kind::IdentityUnavailable: prefix = "ERR_IDENTITY_UNAVAILABLE"; break;
    case PairingError::Kind::Protocol: prefix = "ERR_PAIRING_PROTOCOL"; break;
    case PairingError::Kind::TrustedStore: prefix = "ERR_TRUSTED_STORE"; break;
    case PairingError::Kind::Unavailable: prefix = "ERR_PAIRING_UNAVAILABLE"; break;
  }
  std::string out(prefix);
  out += ": ";
  out += error.detail;
  return out;
}

namespace {

struct RejectCodeNames {
  PairingRejectCode code;
  std::string_view text;
  std::string_view log_name;
};

constexpr std::array<RejectCodeNames, 10> kRejectCodes{{
    {PairingRejectCode::FlashConnectDisallowed, "flash_connect_disallowed", "FlashConnectDisallowed"},
    {PairingRejectCode::DeviceCodeMismatch, "device_code_mismatch", "DeviceCodeMismatch"},
    {PairingRejectCode::PeerRejected, "peer_rejected", "PeerRejected"},
    {PairingRejectCode::InitiatorCancelled, "initiator_cancelled", "InitiatorCancelled"},
    {PairingRejectCode::SelfIdentity, "self_identity", "SelfIdentity"},
    {PairingRejectCode::Timeout, "timeout", "Timeout"},
    {PairingRejectCode::Busy, "busy", "Busy"},
    {PairingRejectCode::ConnectionClosed, "connection_closed", "ConnectionClosed"},
    {PairingRejectCode::Unknown, "unknown", "Unknown"},
    {PairingRejectCode::TrustNotSaved, "trust_not_saved", "TrustNotSaved"},
}};

struct ErrorGroup {
  std::array<std::string_view, 8> substrings;  // unused slots are empty
  std::string_view code;
};

// Tried in order; the first group with a substring contained in the text wins. The generic
// "os error" match comes after the groups that recognise particular socket failures, since
// every system socket error text ends with "(os error N)". "Connection reset" is the Linux
// system text of a reset connection.
constexpr std::array<ErrorGroup, 10> kErrorGroups{{
    {{"不允许闪连"}, "ERR_PAIRING_FLASH_DISALLOWED"},
    {{"10048", "套接字", "端口", "listener", "监听", "尚未就绪", "只允许使用一次"}, "ERR_PAIRING_SERVICE_UNAVAILABLE"},
    {{"10061", "积极拒绝", "Connection refused"}, "ERR_PAIRING_TARGET_UNREACHABLE"},
    {{"timed out", "超时", "10060", "No route to host", "没有可用的配对地址"}, "ERR_PAIRING_TIMEOUT"},
    {{"ConnectionReset", "Connection reset", "Broken pipe", "重置", "UnexpectedEof"}, "ERR_PAIRING_INTERRUPTED"},
    {{"os error"}, "ERR_PAIRING_SERVICE_UNAVAILABLE"},
    {{"配对码", "PIN", "verification"}, "ERR_PAIRING_CODE_MISMATCH"},
    {{"拒绝"}, "ERR_PAIRING_REJECTED"},
    {{"过多"}, "ERR_PAIRING_TOO_MANY"},
    {{}, "ERR_PAIRING_FAILED"},
}};

}  // namespace

std::string_view reject_code_text(PairingRejectCode code) {
  for (const auto& r : kRejectCodes)
    if (r.code == code) return r.text;
  return "unknown";
}

std::string_view reject_code_log_name(PairingRejectCode code) {
  for (const auto& r : kRejectCodes)
    if (r.code == code) return r.log_name;
  return "Unknown";
}

PairingRejectCode parse_reject_code(std::string_view text) {
  for (const auto& r : kRejectCodes)
    if (r.code != PairingRejectCode::Unknown && r.text == text) return r.code;
  return PairingRejectCode::Unknown;
}

std::string_view map_pairing_error_code(std::string_view failure_text) {
  for (const auto& group : kErrorGroups) {
    if (group.substrings[0].empty()) return group.code;
    for (std::string_view s : group.substrings)
      if (!s.empty() && failure_text.find(s) != std::string_view::npos) return group.code;
  }
  return "ERR_PAIRING_FAILED";
}

}  // namespace danvelo::pairing
