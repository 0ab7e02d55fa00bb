// Pointer datagrams as a peer may send them: every input is validated twice in a row against one
// sequence state (the second must be stale or refused), and whatever is accepted re-encodes to the
// same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "control/pointer_datagram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace danvelo::control;
  PointerSequenceState state;
  std::span<const uint8_t> bytes(data, size);
  auto first = validate_pointer_datagram(state, bytes);
  auto second = validate_pointer_datagram(state, bytes);
  if (first && *first) {
    const auto& d = **first;
    if (!second || *second) std::abort();
    auto again = encode_pointer_datagram({d.sequence, d.timestamp_micros, d.dx, d.dy, d.epoch});
    if (size != again.size() || std::memcmp(again.data(), data, size) != 0) std::abort();
  } else if (!first && second.has_value() != first.has_value()) {
    std::abort();
  }
  return 0;
}
