#pragma once
// Failures are values: Result<T> holds a value or the error's text form.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace danvelo::base {

template <class T, class E = std::string>
using Result = std::expected<T, E>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

inline Status ok() { return {}; }

// "{message} (os error {code})", the text form of a system failure.
std::string os_error_text(std::string_view message, int code);

// The system's description of errno value `code` in that form.
std::string errno_text(int code);

}  // namespace danvelo::base
