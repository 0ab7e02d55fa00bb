#pragma once
// Holds back log lines about remote sources (addresses) beyond a few a second per source and a
// few more a second for all of them together, so hosts that knock at an endpoint as fast as they
// can, from any number of addresses, cannot write over the log. What was held back is counted and
// told in one summary line at most once a second, ahead of the next line. The limiter remembers
// at most `max_sources` sources; sources beyond those share one more allowance, so its memory
// stays bounded whatever the number of addresses.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"

namespace danvelo::transport {

inline constexpr size_t kSourceLinesPerWindow = 3;
inline constexpr size_t kLimitedLinesPerWindow = 16;
inline constexpr std::chrono::seconds kSourceLogWindow{1};
inline constexpr size_t kMaxLoggedSources = 64;

class SourceLogLimiter {
 public:
  explicit SourceLogLimiter(size_t lines_per_window = kSourceLinesPerWindow, size_t max_sources = kMaxLoggedSources,
                            size_t total_per_window = kLimitedLinesPerWindow)
      : lines_per_window_(lines_per_window), max_sources_(max_sources), total_per_window_(total_per_window) {}

  struct Admitted {
    // "event=log_lines_held_back count={N}": the lines held back since the last summary, when a
    // window began since then.
    std::optional<std::string> summary;
    bool passed = false;  // false: this line is held back
  };
  // Whether a line about `source` may be logged now.
  Admitted admit(std::string_view source, base::Instant now);
  // The same for a line that every source may log once per attempt: only the allowance of all
  // sources together limits it.
  Admitted admit_shared(base::Instant now);

  size_t sources() const;  // remembered, the shared allowance not counted

 private:
  struct Window {
    base::Instant start{};
    size_t used = 0;
  };
  static bool take(Window& w, size_t allowance, base::Instant now);
  Window* window_for(std::string_view source, base::Instant now);
  Admitted admit_locked(Window* own, base::Instant now);

  const size_t lines_per_window_;
  const size_t max_sources_;
  const size_t total_per_window_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Window> windows_;
  Window others_;  // sources beyond max_sources_
  Window total_;
  uint64_t held_back_ = 0;  // since the last summary
  std::optional<base::Instant> summary_at_;
};

}  // namespace danvelo::transport
