// Authentication frames from a peer: the identity-proof reader and the writer of whatever parses.
#include <cstddef>
#include <cstdint>
#include <span>

#include "transport/transport_auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace danvelo::transport;
  auto proof = decode_auth_frame_body(std::span<const uint8_t>(data, size));
  if (!proof) return 0;
  auto again = parse_identity_proof(serialize_identity_proof(*proof));
  if (!again || *again != *proof) __builtin_trap();
  return 0;
}
