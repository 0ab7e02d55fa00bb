#include "control/control_error.h"

namespace danvelo::control {
namespace {

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string ControlError::display() const {
  switch (kind) {
    case Kind::Transport: return "ERR_TRANSPORT_CONTROL_TRANSPORT: " + text;
    case Kind::Protocol: return "ERR_TRANSPORT_CONTROL_FRAME: " + text;
    case Kind::Injection: return "ERR_TRANSPORT_INJECTION: " + text;
    case Kind::Backpressure: return "ERR_TRANSPORT_QUEUE_FULL";
  }
  return text;
}

std::string ControlError::debug() const {
  switch (kind) {
    case Kind::Transport: return "Transport(" + quoted(text) + ")";
    case Kind::Protocol: return "Protocol(" + quoted(text) + ")";
    case Kind::Injection: return "Injection(" + quoted(text) + ")";
    case Kind::Backpressure: return "Backpressure";
  }
  return text;
}

std::string format_control_error(const ControlError& e) { return e.display(); }

}  // namespace danvelo::control
