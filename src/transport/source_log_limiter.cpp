#include "transport/source_log_limiter.h"

#include <fmt/format.h>

namespace danvelo::transport {

std::optional<std::string> SourceLogLimiter::admit(std::string_view source, std::string line, base::Instant now) {
  std::lock_guard lock(mutex_);
  return pass(*window_for(source, now), std::move(line), now);
}

size_t SourceLogLimiter::sources() const {
  std::lock_guard lock(mutex_);
  return windows_.size();
}

std::optional<std::string> SourceLogLimiter::pass(Window& w, std::string line, base::Instant now) {
  if (now - w.start >= kSourceLogWindow) {
    w.start = now;
    w.used = 0;
  }
  if (w.used >= lines_per_window_) {
    ++w.suppressed;
    return std::nullopt;
  }
  ++w.used;
  if (w.suppressed > 0) {
    line += fmt::format(" ({} more suppressed)", w.suppressed);
    w.suppressed = 0;
  }
  return line;
}

SourceLogLimiter::Window* SourceLogLimiter::window_for(std::string_view source, base::Instant now) {
  const std::string key(source);
  if (auto it = windows_.find(key); it != windows_.end()) return &it->second;
  if (windows_.size() >= max_sources_) {
    // Sources whose window has run out are forgotten; what they held back is told by the shared one.
    std::erase_if(windows_, [&](auto& entry) {
      if (now - entry.second.start < kSourceLogWindow) return false;
      others_.suppressed += entry.second.suppressed;
      return true;
    });
    if (windows_.size() >= max_sources_) return &others_;
  }
  Window fresh;
  fresh.start = now;
  return &windows_.emplace(key, fresh).first->second;
}

}  // namespace danvelo::transport
