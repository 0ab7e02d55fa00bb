#pragma once
// Events to the front end: a name in kebab-case and a complete JSON payload.
// Implementations never block and never call back into the caller.
#include <string_view>

#include "base/json.h"

namespace danvelo::base {

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // False when the event could not be queued.
  virtual bool emit(std::string_view name, const json::Value& payload) = 0;
};

}  // namespace danvelo::base
