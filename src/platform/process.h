#pragma once
// The running process: id, executable, elevation, relaunch, standard output.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace danvelo::platform {

class Process {
 public:
  virtual ~Process() = default;
  virtual uint32_t pid() const = 0;
  virtual std::optional<std::string> executable_path() const = 0;
  // True only when the query succeeded and reports an elevated process.
  virtual bool is_elevated() const = 0;
  // Starts the executable again with administrator rights; true when the request was accepted.
  virtual bool relaunch_elevated(const std::string& executable, const std::vector<std::string>& args) = 0;
  // Command-line arguments without the program name.
  virtual std::vector<std::string> arguments() const = 0;
  virtual bool has_stdout() const = 0;
  virtual void write_stdout(const std::string& text) = 0;
};

}  // namespace danvelo::platform
