#pragma once
// libsodium must be initialised once before use; every wrapper here calls this first.
namespace danvelo::crypto {

// Initialises libsodium on first call (thread-safe); false when it cannot be initialised.
bool ensure_sodium();

}  // namespace danvelo::crypto
