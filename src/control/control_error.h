#pragma once
// The error value of every control-channel operation.
#include <cstdint>
#include <expected>
#include <string>

namespace danvelo::control {

struct ControlError {
  enum class Kind : uint8_t { Transport, Protocol, Injection, Backpressure };
  Kind kind = Kind::Protocol;
  std::string text;  // empty for Backpressure

  static ControlError transport(std::string t) { return {Kind::Transport, std::move(t)}; }
  static ControlError protocol(std::string t) { return {Kind::Protocol, std::move(t)}; }
  static ControlError injection(std::string t) { return {Kind::Injection, std::move(t)}; }
  static ControlError backpressure() { return {Kind::Backpressure, {}}; }

  // "ERR_TRANSPORT_CONTROL_FRAME: {text}", ..., "ERR_TRANSPORT_QUEUE_FULL".
  std::string display() const;
  // `Protocol("text")`, `Backpressure`.
  std::string debug() const;
  bool operator==(const ControlError&) const = default;
};

template <class T = void>
using ControlResult = std::expected<T, ControlError>;

inline std::unexpected<ControlError> protocol_error(std::string text) { return std::unexpected(ControlError::protocol(std::move(text))); }
inline std::unexpected<ControlError> transport_error(std::string text) { return std::unexpected(ControlError::transport(std::move(text))); }

std::string format_control_error(const ControlError& e);

}  // namespace danvelo::control
