#include "transport/reconnect_rule.h"

#include <algorithm>
#include <set>

namespace danvelo::transport {

std::chrono::milliseconds reconnect_backoff(uint32_t failures) {
  if (failures == 0) return std::chrono::milliseconds(0);
  const uint32_t doublings = std::min<uint32_t>(failures - 1, 16);
  return std::min(kReconnectFirstBackoff * (int64_t{1} << doublings), kReconnectMaxBackoff);
}

ReconnectActions ReconnectRule::step(std::span<const ReconnectView> views, base::Instant now) {
  ReconnectActions out;
  auto& dial = out.dial;
  std::set<std::string> seen;
  for (const auto& v : views) {
    seen.insert(v.device_id);
    if (!v.wanted) {
      records_.erase(v.device_id);
      continue;
    }
    Record& r = records_[v.device_id];
    r.waiting = false;
    if (v.authenticated) {
      r = Record{};
      r.announcement = v.announcement;
      continue;
    }
    const bool announcement_changed = v.announcement && v.announcement != r.announcement;
    r.announcement = v.announcement;  // gone and back counts as new
    if (v.attempt_running) {
      if (r.running && announcement_changed) out.redial.push_back(v.device_id);
      r.running = true;
      continue;
    }
    if (r.running) {
      // An attempt ended without a session.
      r.running = false;
      ++r.failures;
      r.due = now + reconnect_backoff(r.failures);
    }
    // A permanent end (also a session the other side ended on purpose) holds until asked for.
    if ((v.permanent_failure && !r.asked) || !v.announcement) continue;
    if (!r.asked && !announcement_changed && r.due && now < *r.due) {
      r.waiting = true;
      continue;
    }
    dial.push_back(v.device_id);
    r.running = true;
    r.asked = false;
    r.due.reset();
  }
  std::erase_if(records_, [&](const auto& kv) { return !seen.contains(kv.first); });
  return out;
}

void ReconnectRule::dial_now(const std::string& device_id) {
  if (!device_id.empty()) records_[device_id].asked = true;
}

void ReconnectRule::dial_refused(const std::string& device_id, base::Instant now) {
  auto it = records_.find(device_id);
  if (it == records_.end() || !it->second.running) return;
  Record& r = it->second;
  r.running = false;
  ++r.failures;
  r.due = now + reconnect_backoff(r.failures);
  r.waiting = true;
}

std::optional<base::Instant> ReconnectRule::next_due() const {
  std::optional<base::Instant> next;
  for (const auto& [id, r] : records_)
    if (r.waiting && r.due && (!next || *r.due < *next)) next = r.due;
  return next;
}

uint32_t ReconnectRule::failures(const std::string& device_id) const {
  auto it = records_.find(device_id);
  return it == records_.end() ? 0 : it->second.failures;
}

}  // namespace danvelo::transport
