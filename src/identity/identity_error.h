#pragma once
// The one error type of the device identity, with its text form.
#include <expected>
#include <string>

namespace danvelo::identity {

struct IdentityError {
  enum class Kind { kIo, kMetadata, kRandom, kInvalidProtectedFormat, kInvalidName, kProtection };
  Kind kind;
  std::string detail;  // empty for the two kinds without one

  static IdentityError io(std::string detail) { return {Kind::kIo, std::move(detail)}; }
  static IdentityError metadata(std::string detail) { return {Kind::kMetadata, std::move(detail)}; }
  static IdentityError random(std::string detail) { return {Kind::kRandom, std::move(detail)}; }
  static IdentityError invalid_protected_format() { return {Kind::kInvalidProtectedFormat, {}}; }
  static IdentityError invalid_name() { return {Kind::kInvalidName, {}}; }
  static IdentityError protection(std::string detail) { return {Kind::kProtection, std::move(detail)}; }
  static IdentityError poisoned() { return io("device identity state is poisoned"); }

  bool operator==(const IdentityError&) const = default;
};

template <class T>
using IdentityResult = std::expected<T, IdentityError>;

// "device identity I/O failed: {detail}", "device name must contain 1 to 64 visible characters", ...
std::string format_identity_error(const IdentityError& error);

}  // namespace danvelo::identity
