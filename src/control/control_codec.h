#pragma once
// The "KVC1" control frame: a 10-byte header (magic, version 1, kind, big-endian u32 length)
// and the payload of one ControlMessage. Pure functions, except the frame reader.
#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/async.h"
#include "base/json.h"
#include "base/result.h"
#include "control/control_error.h"
#include "control/control_message.h"
#include "net/quic/quic.h"

namespace danvelo::control {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kControlHeaderSize = 10;
inline constexpr uint32_t kMaxControlPayload = 0x200000;
inline constexpr uint8_t kControlFrameVersion = 1;
inline constexpr std::array<uint8_t, 4> kControlMagic{'K', 'V', 'C', '1'};

struct ControlFrameHeader {
  uint8_t version = 0;
  uint8_t kind = 0;
  uint32_t length = 0;
};

// Magic, version and length checks in that order; the kind is left to the payload decoder.
ControlResult<ControlFrameHeader> parse_control_frame_header(std::span<const uint8_t, kControlHeaderSize> bytes);

// Header and payload in one buffer.
ControlResult<Bytes> encode_control_frame(const ControlMessage& message);

ControlResult<ControlMessage> decode_control_payload(uint8_t kind, std::span<const uint8_t> payload);

// Reads exactly one frame; stream failures are Transport errors.
base::Task<ControlResult<ControlMessage>> read_control_frame(net::quic::RecvStream& stream);

// The input kind (16..21) and body of one event.
ControlResult<std::pair<uint8_t, Bytes>> encode_input_body(const input::InputEvent& event);
// Appends the body to `out`; the input kind.
ControlResult<uint8_t> append_input_body(const input::InputEvent& event, Bytes& out);
ControlResult<input::InputEvent> decode_input_body(uint8_t input_kind, std::span<const uint8_t> body);

// Brings every key of a Key or StateSync payload into the agreed encoding.
ControlResult<input::InputPayload> convert_physical_key(const input::InputPayload& payload, bool use_hid);

// Exactly one of "left", "right", "top", "bottom".
base::Result<EdgeDirection> parse_edge_direction(const base::json::Value& v);

// Wire codes of an edge: 1..4, 0 for none.
uint8_t edge_wire_code(std::optional<EdgeDirection> edge);
std::optional<EdgeDirection> edge_from_wire_code(uint8_t code);  // none for 0 and above 4

}  // namespace danvelo::control
