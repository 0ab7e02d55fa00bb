#include "transport/attempt_budget.h"

namespace danvelo::transport {

std::string_view standing_log_name(SourceStanding s) {
  switch (s) {
    case SourceStanding::Churned: return "churned";
    case SourceStanding::Stranger: return "stranger";
    case SourceStanding::Announced: return "announced";
    case SourceStanding::Proven: return "proven";
  }
  return "stranger";
}

base::Task<void> AttemptEviction::wait() {
  for (;;) {
    if (evicted_.load()) co_return;
    const bool woke = co_await notify_.wait();
    if (!woke) co_return;
  }
}

std::optional<size_t> attempt_to_evict(std::span<const HeldAttempt> held, SourceStanding standing, uint64_t now_millis) {
  const auto grace = static_cast<uint64_t>(kAttemptGrace.count());
  std::optional<size_t> victim;
  for (size_t i = 0; i < held.size(); ++i) {
    const HeldAttempt& h = held[i];
    if (h.standing > standing) continue;
    const bool young = now_millis < h.admitted_millis + grace;
    if (h.standing == standing && standing != SourceStanding::Churned && young) continue;
    if (!victim) {
      victim = i;
      continue;
    }
    const HeldAttempt& v = held[*victim];
    if (h.standing < v.standing || (h.standing == v.standing && h.order < v.order)) victim = i;
  }
  return victim;
}

}  // namespace danvelo::transport
