#pragma once
// Environment variables as the program reads them.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace danvelo::platform {

class Environment {
 public:
  virtual ~Environment() = default;
  // The value when the variable is set and valid UTF-8; nullopt otherwise.
  virtual std::optional<std::string> var(std::string_view name) const = 0;
};

}  // namespace danvelo::platform
