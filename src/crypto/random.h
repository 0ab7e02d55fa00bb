#pragma once
// The system's cryptographic random source.
#include <cstdint>
#include <span>

#include "base/result.h"

namespace danvelo::crypto {

// Fills `out` from the kernel's random source; the error is the system's text form.
base::Status fill_random(std::span<uint8_t> out);

}  // namespace danvelo::crypto
