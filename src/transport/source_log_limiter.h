#pragma once
// Holds back log lines about one source (a remote address) beyond a few a second, so a host that
// knocks at an endpoint as fast as it can cannot write over the log. What was held back is
// counted and told on that source's next line that gets through. The limiter remembers at most
// `max_sources` sources; sources beyond those share one more allowance, so its memory and the
// lines it lets through stay bounded whatever the number of addresses.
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
inline constexpr std::chrono::seconds kSourceLogWindow{1};
inline constexpr size_t kMaxLoggedSources = 64;

class SourceLogLimiter {
 public:
  explicit SourceLogLimiter(size_t lines_per_window = kSourceLinesPerWindow, size_t max_sources = kMaxLoggedSources)
      : lines_per_window_(lines_per_window), max_sources_(max_sources) {}

  // `line` as it is to be logged now, followed by " (N more suppressed)" when lines of this source
  // were held back since its last one; none when this one is held back.
  std::optional<std::string> admit(std::string_view source, std::string line, base::Instant now);

  size_t sources() const;  // remembered, the shared allowance not counted

 private:
  struct Window {
    base::Instant start{};
    size_t used = 0;
    uint64_t suppressed = 0;
  };
  std::optional<std::string> pass(Window& w, std::string line, base::Instant now);
  Window* window_for(std::string_view source, base::Instant now);

  const size_t lines_per_window_;
  const size_t max_sources_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Window> windows_;
  Window others_;  // sources beyond max_sources_, and counts left by forgotten ones
};

}  // namespace danvelo::transport
