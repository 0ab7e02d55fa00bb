#include "base/result.h"

#include <fmt/format.h>

#include <cstring>

namespace danvelo::base {

std::string os_error_text(std::string_view message, int code) { return fmt::format("{} (os error {})", message, code); }

std::string errno_text(int code) {
  char buf[256];
  const char* text = strerror_r(code, buf, sizeof buf);  // GNU form: returns the message
  return os_error_text(text, code);
}

}  // namespace danvelo::base
