#include "control/pointer_datagram.h"

#include <fmt/format.h>

#include <atomic>
#include <cstring>

namespace danvelo::control {
namespace {

constexpr std::array<uint8_t, 4> kMagic = {'K', 'V', 'D', '1'};

void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
uint64_t get_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
int32_t get_i32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | p[i];
  return static_cast<int32_t>(v);
}

const char* kind_name(DatagramError::Kind k) {
  switch (k) {
    case DatagramError::Kind::Protocol: return "Protocol";
    case DatagramError::Kind::Transport: return "Transport";
    case DatagramError::Kind::Injection: return "Injection";
  }
  return "Protocol";
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        else out += c;
    }
  }
  out += '"';
  return out;
}

// Nanoseconds of the base instant; INT64_MIN until fixed.
std::atomic<int64_t> g_base_ns{INT64_MIN};

}  // namespace

std::string datagram_error_text(const DatagramError& e) {
  switch (e.kind) {
    case DatagramError::Kind::Protocol: return "ERR_TRANSPORT_DATAGRAM_INVALID: " + e.text;
    case DatagramError::Kind::Transport: return "ERR_TRANSPORT_DATAGRAM: " + e.text;
    case DatagramError::Kind::Injection: return "ERR_TRANSPORT_POINTER_INJECT: " + e.text;
  }
  return e.text;
}

std::string datagram_error_debug(const DatagramError& e) { return std::string(kind_name(e.kind)) + "(" + quoted(e.text) + ")"; }

std::string datagram_result_debug(const DatagramResult<>& r) {
  return r ? std::string("Ok(())") : "Err(" + datagram_error_debug(r.error()) + ")";
}

std::array<uint8_t, kPointerDatagramSize> encode_pointer_datagram(const PointerDatagram& d) {
  std::array<uint8_t, kPointerDatagramSize> out{};
  std::memcpy(out.data(), kMagic.data(), 4);
  out[4] = kPointerDatagramVersion;
  out[5] = kPointerDatagramKindMotion;
  put_u64(out.data() + 6, d.sequence);
  put_u64(out.data() + 14, d.timestamp_micros);
  put_u32(out.data() + 22, static_cast<uint32_t>(d.dx));
  put_u32(out.data() + 26, static_cast<uint32_t>(d.dy));
  put_u64(out.data() + 30, d.epoch);
  return out;
}

DatagramResult<std::optional<DecodedPointerDatagram>> validate_pointer_datagram(PointerSequenceState& state,
                                                                                 std::span<const uint8_t> bytes) {
  if (bytes.size() != kPointerDatagramSize) return std::unexpected(DatagramError::protocol("鼠标 Datagram 长度无效"));
  const uint8_t* p = bytes.data();
  if (std::memcmp(p, kMagic.data(), 4) != 0 || p[4] != kPointerDatagramVersion || p[5] != kPointerDatagramKindMotion)
    return std::unexpected(DatagramError::protocol("鼠标 Datagram 头无效"));
  DecodedPointerDatagram d;
  d.sequence = get_u64(p + 6);
  d.timestamp_micros = get_u64(p + 14);
  d.dx = get_i32(p + 22);
  d.dy = get_i32(p + 26);
  d.epoch = get_u64(p + 30);
  auto in_range = [](int32_t v) { return v >= -kMaxDatagramDelta && v <= kMaxDatagramDelta; };
  if (!in_range(d.dx) || !in_range(d.dy)) return std::unexpected(DatagramError::protocol("合并鼠标位移超出允许范围"));
  if (state.last_accepted && d.sequence <= *state.last_accepted) return std::optional<DecodedPointerDatagram>();
  state.last_accepted = d.sequence;
  return std::optional<DecodedPointerDatagram>(d);
}

uint64_t pointer_timestamp_micros(base::Instant now) {
  int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t base = g_base_ns.load(std::memory_order_acquire);
  if (base == INT64_MIN) {
    int64_t expected = INT64_MIN;
    base = g_base_ns.compare_exchange_strong(expected, now_ns, std::memory_order_acq_rel) ? now_ns : expected;
  }
  if (now_ns <= base) return 0;
  uint64_t elapsed = static_cast<uint64_t>(now_ns) - static_cast<uint64_t>(base);
  return (elapsed / 1'000'000'000u) * 1'000'000u + (elapsed % 1'000'000'000u) / 1'000u;
}

void reset_pointer_time_base_for_test() { g_base_ns.store(INT64_MIN); }

}  // namespace danvelo::control
