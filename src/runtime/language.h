#pragma once
// The process-wide interface language flag: 1 English, 0 Chinese; 0 until the locale is detected.
#include <cstdint>

namespace danvelo::runtime {

uint8_t desktop_language();
void set_desktop_language_flag(uint8_t value);
inline bool language_is_english() { return desktop_language() == 1; }

}  // namespace danvelo::runtime
