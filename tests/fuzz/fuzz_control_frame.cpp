// Control frames from a peer: the header checks, the payload decoder under the header's kind
// and under the first byte as kind, and a decoded message surviving re-encoding unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "control/control_codec.h"

namespace {

void decode_and_round_trip(uint8_t kind, std::span<const uint8_t> payload) {
  using namespace danvelo::control;
  auto m = decode_control_payload(kind, payload);
  if (!m) return;
  auto frame = encode_control_frame(*m);
  if (!frame) std::abort();
  std::span<const uint8_t> bytes(*frame);
  auto header = parse_control_frame_header(bytes.first<kControlHeaderSize>());
  if (!header || header->length != bytes.size() - kControlHeaderSize) std::abort();
  auto again = decode_control_payload(header->kind, bytes.subspan(kControlHeaderSize));
  if (!again || *again != *m) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace danvelo::control;
  std::span<const uint8_t> in(data, size);
  if (size >= kControlHeaderSize) {
    auto header = parse_control_frame_header(in.first<kControlHeaderSize>());
    if (header) {
      auto rest = in.subspan(kControlHeaderSize);
      decode_and_round_trip(header->kind, rest.first(std::min<size_t>(rest.size(), header->length)));
    }
  }
  if (size >= 1) decode_and_round_trip(data[0], in.subspan(1));
  return 0;
}
