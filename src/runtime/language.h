#pragma once
// The process-wide interface language flag: 1 English, 0 Chinese; 0 until the locale is detected.
#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace danvelo::runtime {

uint8_t desktop_language();
void set_desktop_language_flag(uint8_t value);
inline bool language_is_english() { return desktop_language() == 1; }

// A log line in the run's language: the English text in an English run, else the Chinese one.
template <class... Args>
std::string in_run_language(fmt::format_string<const Args&...> zh, fmt::format_string<const Args&...> en, const Args&... args) {
  return language_is_english() ? fmt::format(en, args...) : fmt::format(zh, args...);
}

}  // namespace danvelo::runtime
