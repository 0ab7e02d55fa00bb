#include "crypto/sodium_init.h"

#include <sodium.h>

namespace danvelo::crypto {

bool ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace danvelo::crypto
