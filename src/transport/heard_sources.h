#pragma once
// The sources this computer's endpoint heard a datagram from that no connection took: an old
// session's packets from a peer that woke up, a peer's own new attempt. They are kept until the
// reconnection loop takes them; each source is noted at most once per kHeardSourceInterval and
// at most kMaxHeardSources at a time, so a flood of such datagrams costs a lookup each.
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"

namespace danvelo::transport {

inline constexpr std::chrono::milliseconds kHeardSourceInterval{500};
inline constexpr size_t kMaxHeardSources = 32;

class HeardSources {
 public:
  // Whether `ip` was noted now (not already within the interval, room left).
  bool note(const std::string& ip, base::Instant now);
  // The sources noted since the last take.
  std::vector<std::string> take();

 private:
  std::mutex mutex_;
  std::map<std::string, base::Instant> last_;  // when each source was last noted
  std::vector<std::string> pending_;
};

}  // namespace danvelo::transport
