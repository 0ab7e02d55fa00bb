#include "transport/heard_sources.h"

#include <algorithm>
#include <utility>

namespace danvelo::transport {

bool HeardSources::note(const std::string& ip, base::Instant now) {
  std::lock_guard lock(mutex_);
  if (auto it = last_.find(ip); it != last_.end() && now - it->second < kHeardSourceInterval) return false;
  if (last_.size() >= kMaxHeardSources) std::erase_if(last_, [&](const auto& kv) { return now - kv.second >= kHeardSourceInterval; });
  if (last_.size() >= kMaxHeardSources && !last_.contains(ip)) return false;
  last_[ip] = now;
  if (std::ranges::find(pending_, ip) == pending_.end()) pending_.push_back(ip);
  return true;
}

std::vector<std::string> HeardSources::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(pending_, {});
}

}  // namespace danvelo::transport
