#pragma once
// The messages of the control stream, one variant per frame kind.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "input/input_event.h"
#include "sharing/geometry.h"

namespace danvelo::control {

using sharing::EdgeDirection;

// Ordinals are the peer platform byte of a control session (0 windows .. 3 other).
enum class RuntimePlatform : uint8_t { Windows = 0, Macos = 1, Linux = 2, Other = 3 };
enum class RuntimeArchitecture : uint8_t { X86_64 = 0, Aarch64 = 1, X86 = 2, Arm = 3, Other = 4 };

struct PeerRuntimeSummary {
  bool capture_ready = false;
  bool injection_ready = false;
  RuntimePlatform platform = RuntimePlatform::Other;
  RuntimeArchitecture architecture = RuntimeArchitecture::Other;
  bool operator==(const PeerRuntimeSummary&) const = default;
};

enum class AckChannel : uint8_t { Reliable, Datagram };

// Frame kinds.
namespace kind {
inline constexpr uint8_t kHello = 1;
inline constexpr uint8_t kHelloAck = 2;
inline constexpr uint8_t kPeerRuntimeSummary = 3;
inline constexpr uint8_t kInputKey = 16;
inline constexpr uint8_t kInputButton = 17;
inline constexpr uint8_t kInputWheel = 18;
inline constexpr uint8_t kInputStateSync = 19;
inline constexpr uint8_t kInputHidKey = 20;
inline constexpr uint8_t kInputHidStateSync = 21;
inline constexpr uint8_t kRelease = 32;
inline constexpr uint8_t kReleaseAck = 33;
inline constexpr uint8_t kInputAppliedAck = 34;
inline constexpr uint8_t kLegacyPointerHandoff = 35;
inline constexpr uint8_t kLegacyReturnEdge = 36;
inline constexpr uint8_t kTrustRevocation = 37;
inline constexpr uint8_t kTrustRevocationAck = 38;
inline constexpr uint8_t kDisconnect = 39;
inline constexpr uint8_t kDisconnectAck = 40;
inline constexpr uint8_t kPointerHandoff = 41;
inline constexpr uint8_t kHandoffCancel = 42;
inline constexpr uint8_t kHandoffResult = 43;
inline constexpr uint8_t kLeasedInput = 44;
inline constexpr uint8_t kReturnEdge = 45;
inline constexpr uint8_t kLeaseRenew = 46;
inline constexpr uint8_t kLeaseRenewAck = 47;
inline constexpr uint8_t kHeartbeat = 48;
inline constexpr uint8_t kHeartbeatAck = 49;
inline constexpr uint8_t kClipboardText = 64;
inline constexpr uint8_t kFileOffer = 80;
inline constexpr uint8_t kFileDelete = 81;
inline constexpr uint8_t kFileListRequest = 82;
}  // namespace kind

namespace msg {

struct Hello {
  uint16_t major = 0;
  uint16_t minor = 0;
  uint64_t capabilities = 0;
  bool operator==(const Hello&) const = default;
};
struct HelloAck {
  uint16_t major = 0;
  uint16_t minor = 0;
  uint64_t capabilities = 0;
  bool operator==(const HelloAck&) const = default;
};
using PeerRuntimeSummary = control::PeerRuntimeSummary;
struct UnleasedInput {
  input::InputEvent event;
  bool operator==(const UnleasedInput&) const = default;
};
struct Release {
  bool operator==(const Release&) const = default;
};
struct ReleaseAck {
  bool operator==(const ReleaseAck&) const = default;
};
struct InputAppliedAck {
  AckChannel channel = AckChannel::Reliable;
  uint64_t sequence = 0;
  bool operator==(const InputAppliedAck&) const = default;
};
struct LegacyPointerHandoff {
  std::optional<EdgeDirection> edge;
  bool operator==(const LegacyPointerHandoff&) const = default;
};
struct LegacyReturnEdge {
  EdgeDirection edge = EdgeDirection::Left;
  bool operator==(const LegacyReturnEdge&) const = default;
};
struct TrustRevocation {
  bool operator==(const TrustRevocation&) const = default;
};
struct TrustRevocationAck {
  bool operator==(const TrustRevocationAck&) const = default;
};
struct Disconnect {
  bool operator==(const Disconnect&) const = default;
};
struct DisconnectAck {
  bool operator==(const DisconnectAck&) const = default;
};
struct PointerHandoff {
  uint64_t epoch = 0;
  std::optional<EdgeDirection> edge;
  uint32_t position_millionths = 0;
  bool operator==(const PointerHandoff&) const = default;
};
struct HandoffCancel {
  uint64_t epoch = 0;
  bool operator==(const HandoffCancel&) const = default;
};
struct HandoffResult {
  uint64_t epoch = 0;
  bool is_handoff = false;
  std::optional<std::string> error;
  bool operator==(const HandoffResult&) const = default;
};
struct LeasedInput {
  uint64_t epoch = 0;
  input::InputEvent event;
  bool operator==(const LeasedInput&) const = default;
};
struct ReturnEdge {
  uint64_t epoch = 0;
  EdgeDirection edge = EdgeDirection::Left;
  uint32_t position_millionths = 0;
  bool operator==(const ReturnEdge&) const = default;
};
struct LeaseRenew {
  uint64_t epoch = 0;
  uint64_t sequence = 0;
  bool operator==(const LeaseRenew&) const = default;
};
struct LeaseRenewAck {
  uint64_t epoch = 0;
  uint64_t sequence = 0;
  bool renewed = false;
  bool operator==(const LeaseRenewAck&) const = default;
};
struct Heartbeat {
  uint64_t sequence = 0;
  bool operator==(const Heartbeat&) const = default;
};
struct HeartbeatAck {
  uint64_t sequence = 0;
  bool operator==(const HeartbeatAck&) const = default;
};
struct ClipboardText {
  std::string text;
  bool operator==(const ClipboardText&) const = default;
};
struct FileOffer {
  std::string text;
  bool operator==(const FileOffer&) const = default;
};
struct FileDelete {
  std::string text;
  bool operator==(const FileDelete&) const = default;
};
struct FileListRequest {
  bool operator==(const FileListRequest&) const = default;
};

}  // namespace msg

using ControlMessage =
    std::variant<msg::Hello, msg::HelloAck, msg::PeerRuntimeSummary, msg::UnleasedInput, msg::Release, msg::ReleaseAck,
                 msg::InputAppliedAck, msg::LegacyPointerHandoff, msg::LegacyReturnEdge, msg::TrustRevocation,
                 msg::TrustRevocationAck, msg::Disconnect, msg::DisconnectAck, msg::PointerHandoff, msg::HandoffCancel,
                 msg::HandoffResult, msg::LeasedInput, msg::ReturnEdge, msg::LeaseRenew, msg::LeaseRenewAck, msg::Heartbeat,
                 msg::HeartbeatAck, msg::ClipboardText, msg::FileOffer, msg::FileDelete, msg::FileListRequest>;

// The variant's name, as in "HeartbeatAck".
const char* control_message_name(const ControlMessage& m);

// True for the two input kinds, which go through the reliable-input queue.
inline bool is_input_message(const ControlMessage& m) {
  return std::holds_alternative<msg::UnleasedInput>(m) || std::holds_alternative<msg::LeasedInput>(m);
}

// True when the message carries a state snapshot (an input whose payload is a StateSync).
bool carries_state_snapshot(const ControlMessage& m);

// The input event of an input message, or nullptr.
const input::InputEvent* input_event_of(const ControlMessage& m);

}  // namespace danvelo::control
