#pragma once
// The injector's error and the per-thread platform of the peer whose input is injected.
#include <cstdint>
#include <expected>
#include <string>

namespace danvelo::input {

struct InputError {
  enum class Kind : uint8_t { Unsupported, PermissionDenied, PartialInjection, NativeEventCreation };
  Kind kind = Kind::Unsupported;
  uint32_t accepted = 0;   // PartialInjection
  uint32_t requested = 0;  // PartialInjection
  std::string detail;      // NativeEventCreation

  static InputError unsupported() { return {Kind::Unsupported, 0, 0, {}}; }
  static InputError permission_denied() { return {Kind::PermissionDenied, 0, 0, {}}; }
  static InputError partial(uint32_t accepted, uint32_t requested) { return {Kind::PartialInjection, accepted, requested, {}}; }
  static InputError native(std::string detail) { return {Kind::NativeEventCreation, 0, 0, std::move(detail)}; }

  // "input payload is not supported by this backend", "operating system accepted 1 of 2 input
  // events", "native input event creation failed: {detail}", ...
  std::string display() const;
  bool operator==(const InputError&) const = default;
};

template <class T = void>
using InputResult = std::expected<T, InputError>;

inline std::unexpected<InputError> input_fail(InputError e) { return std::unexpected(std::move(e)); }

// The peer platform byte of the calling thread (0 Windows, 1 macOS, 2 Linux, 3 other, 255 not
// set); every thread starts with 255.
uint8_t injection_peer_platform();
void set_injection_peer_platform(uint8_t platform);

// Sets the calling thread's peer platform for its lifetime and restores the previous value.
class PeerPlatformScope {
 public:
  explicit PeerPlatformScope(uint8_t platform) : saved_(injection_peer_platform()) { set_injection_peer_platform(platform); }
  ~PeerPlatformScope() { set_injection_peer_platform(saved_); }
  PeerPlatformScope(const PeerPlatformScope&) = delete;
  PeerPlatformScope& operator=(const PeerPlatformScope&) = delete;

 private:
  uint8_t saved_;
};

}  // namespace danvelo::input
