#include "crypto/random.h"

#include <sys/random.h>

#include <cerrno>

namespace danvelo::crypto {

base::Status fill_random(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::errno_text(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace danvelo::crypto
