#pragma once
// The 38-byte pointer motion datagram ("KVD1"), its validation on the receiving side, the error
// of the whole pointer datagram path and the process-wide timestamp base.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "base/clock.h"

namespace danvelo::control {

inline constexpr size_t kPointerDatagramSize = 38;
inline constexpr uint8_t kPointerDatagramVersion = 2;
inline constexpr uint8_t kPointerDatagramKindMotion = 1;
inline constexpr int32_t kMaxDatagramDelta = 262'144;  // a drained sum, per axis
inline constexpr int32_t kMaxReportDelta = 32'767;     // one captured report, per axis

struct DatagramError {
  enum class Kind : uint8_t { Protocol, Transport, Injection };
  Kind kind = Kind::Protocol;
  std::string text;

  static DatagramError protocol(std::string t) { return {Kind::Protocol, std::move(t)}; }
  static DatagramError transport(std::string t) { return {Kind::Transport, std::move(t)}; }
  static DatagramError injection(std::string t) { return {Kind::Injection, std::move(t)}; }
  bool operator==(const DatagramError&) const = default;
};

template <class T = void>
using DatagramResult = std::expected<T, DatagramError>;

// "ERR_TRANSPORT_DATAGRAM_INVALID: {}", "ERR_TRANSPORT_DATAGRAM: {}", "ERR_TRANSPORT_POINTER_INJECT: {}".
std::string datagram_error_text(const DatagramError& e);
// The variant name around the quoted text: Protocol("...").
std::string datagram_error_debug(const DatagramError& e);
// A result in the same form: Ok(()) or Err(Protocol("...")).
std::string datagram_result_debug(const DatagramResult<>& r);

struct PointerDatagram {
  uint64_t sequence = 0;
  uint64_t timestamp_micros = 0;
  int32_t dx = 0;
  int32_t dy = 0;
  uint64_t epoch = 0;
};
std::array<uint8_t, kPointerDatagramSize> encode_pointer_datagram(const PointerDatagram& d);

struct DecodedPointerDatagram {
  uint64_t epoch = 0;
  uint64_t sequence = 0;
  uint64_t timestamp_micros = 0;
  int32_t dx = 0;
  int32_t dy = 0;
  bool operator==(const DecodedPointerDatagram&) const = default;
};

// The receive loop's memory of the last accepted sequence.
struct PointerSequenceState {
  std::optional<uint64_t> last_accepted;
};

// The decoded fields, none for a stale or repeated sequence, or a Protocol error; a failed check
// leaves the state as it was.
DatagramResult<std::optional<DecodedPointerDatagram>> validate_pointer_datagram(PointerSequenceState& state,
                                                                                 std::span<const uint8_t> bytes);

// Microseconds from the process's pointer time base to `now`; the first call fixes the base at
// `now`. Later instants before the base give 0.
uint64_t pointer_timestamp_micros(base::Instant now);
void reset_pointer_time_base_for_test();

}  // namespace danvelo::control
