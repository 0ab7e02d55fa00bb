#include "transport/source_log_limiter.h"

#include <fmt/format.h>

namespace danvelo::transport {

SourceLogLimiter::Admitted SourceLogLimiter::admit(std::string_view source, base::Instant now) {
  std::lock_guard lock(mutex_);
  return admit_locked(window_for(source, now), now);
}

SourceLogLimiter::Admitted SourceLogLimiter::admit_shared(base::Instant now) {
  std::lock_guard lock(mutex_);
  return admit_locked(nullptr, now);
}

SourceLogLimiter::Admitted SourceLogLimiter::admit_locked(Window* own, base::Instant now) {
  Admitted out;
  if (held_back_ > 0 && (!summary_at_ || now - *summary_at_ >= kSourceLogWindow)) {
    out.summary = fmt::format("event=log_lines_held_back count={}", held_back_);
    held_back_ = 0;
    summary_at_ = now;
  }
  // The source's share first, so one source cannot use up the allowance of all.
  if ((!own || take(*own, lines_per_window_, now)) && take(total_, total_per_window_, now)) {
    out.passed = true;
  } else {
    if (held_back_ == 0 && !summary_at_) summary_at_ = now;  // the first summary comes a window later
    ++held_back_;
  }
  return out;
}

size_t SourceLogLimiter::sources() const {
  std::lock_guard lock(mutex_);
  return windows_.size();
}

bool SourceLogLimiter::take(Window& w, size_t allowance, base::Instant now) {
  if (now - w.start >= kSourceLogWindow) {
    w.start = now;
    w.used = 0;
  }
  if (w.used >= allowance) return false;
  ++w.used;
  return true;
}

SourceLogLimiter::Window* SourceLogLimiter::window_for(std::string_view source, base::Instant now) {
  const std::string key(source);
  if (auto it = windows_.find(key); it != windows_.end()) return &it->second;
  if (windows_.size() >= max_sources_) {
    // Sources whose window has run out are forgotten.
    std::erase_if(windows_, [&](auto& entry) { return now - entry.second.start >= kSourceLogWindow; });
    if (windows_.size() >= max_sources_) return &others_;
  }
  Window fresh;
  fresh.start = now;
  return &windows_.emplace(key, fresh).first->second;
}

}  // namespace danvelo::transport
