#pragma once
// One call from the front end and its single answer.
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "app/desktop_shell.h"
#include "base/json.h"

namespace danvelo::commands {

// Success with a JSON value, or failure with one error text.
struct Answer {
  bool ok = true;
  base::json::Value value;  // the result, or the error text as a JSON string

  static Answer success(base::json::Value v) { return Answer{true, std::move(v)}; }
  static Answer failure(std::string text) { return Answer{false, base::json::Value(std::move(text))}; }
  // The error text; empty for a success.
  std::string error_text() const { return ok ? std::string() : value.get<std::string>(); }
};

// Receives the answer; called exactly once per handled call, on any thread.
using Reply = std::function<void(Answer)>;

// The arguments of a call: a JSON value (normally an object), or raw bytes.
using Bytes = std::vector<uint8_t>;
using Payload = std::variant<base::json::Value, Bytes>;

struct Call {
  std::string name;
  Payload payload = base::json::Value::object();
  // The native window hosting the calling page; nullptr when the call came from none.
  app::Window* window = nullptr;
};

}  // namespace danvelo::commands
