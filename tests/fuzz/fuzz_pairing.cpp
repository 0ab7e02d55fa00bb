// Pairing messages from a peer: identity payloads, control messages, and the identity check of
// whatever parses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pairing/protocol.h"
#include "pairing/protocol_identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace danvelo::pairing;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (size >= 32) (void)decodes_as_edwards_point(std::span<const uint8_t, 32>(data, 32));
  if (auto control = parse_pairing_control(text)) (void)pairing_control_json(*control);
  auto payload = parse_identity_payload(text);
  if (!payload) return 0;
  (void)identity_payload_json(*payload);
  ChannelBinding binding{};
  (void)verify_remote_identity(binding, PairingRole::Initiator, *payload);
  return 0;
}
