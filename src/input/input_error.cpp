#include "input/input_error.h"

#include <fmt/format.h>

#include "input/key_mapping.h"

namespace danvelo::input {
namespace {
thread_local uint8_t t_peer_platform = kPlatformUnset;
}

std::string InputError::display() const {
  switch (kind) {
    case Kind::Unsupported: return "input payload is not supported by this backend";
    case Kind::PermissionDenied: return "platform input permission is not granted";
    case Kind::PartialInjection: return fmt::format("operating system accepted {} of {} input events", accepted, requested);
    case Kind::NativeEventCreation: return fmt::format("native input event creation failed: {}", detail);
  }
  return {};
}

uint8_t injection_peer_platform() { return t_peer_platform; }
void set_injection_peer_platform(uint8_t platform) { t_peer_platform = platform; }

}  // namespace danvelo::input
