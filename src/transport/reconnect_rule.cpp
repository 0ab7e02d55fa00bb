#include "transport/reconnect_rule.h"

#include <algorithm>
#include <set>

namespace danvelo::transport {

std::chrono::milliseconds reconnect_backoff(uint32_t failures) {
  if (failures == 0) return std::chrono::milliseconds(0);
  const uint32_t doublings = std::min<uint32_t>(failures - 1, 16);
  return std::min(kReconnectFirstBackoff * (int64_t{1} << doublings), kReconnectMaxBackoff);
}

std::vector<std::string> dial_candidates(const ReconnectView& view, size_t offset, const std::vector<std::string>& fresh,
                                         const std::vector<std::string>& tried) {
  std::vector<std::string> out;
  auto add = [&](const std::string& a) {
    if (out.size() < kMaxDialCandidates && !a.empty() && std::ranges::find(out, a) == out.end()) out.push_back(a);
  };
  for (const auto& a : view.proven) add(a);
  std::vector<std::string> rest;
  for (const auto& a : view.announced)
    if (!a.empty() && std::ranges::find(out, a) == out.end() && std::ranges::find(rest, a) == rest.end()) rest.push_back(a);
  if (rest.size() <= kMaxDialCandidates - out.size()) offset = 0;
  for (size_t i = 0; i < rest.size(); ++i) add(rest[(offset + i) % rest.size()]);
  auto rank = [&](const std::string& a) {
    if (std::ranges::find(fresh, a) == fresh.end()) return 2;
    return std::ranges::find(tried, a) == tried.end() ? 0 : 1;
  };
  std::ranges::stable_sort(out, {}, rank);
  return out;
}

ReconnectActions ReconnectRule::step(std::span<const ReconnectView> views, base::Instant now) {
  ReconnectActions out;
  std::set<std::string> seen;
  for (const auto& v : views) {
    seen.insert(v.device_id);
    if (!v.wanted) {
      records_.erase(v.device_id);
      continue;
    }
    Record& r = records_[v.device_id];
    r.waiting = false;
    // Addresses announced now that were not at the last step (gone and back counts as new).
    std::vector<std::string> fresh;
    for (const auto& a : v.announced)
      if (std::ranges::find(r.announced, a) == r.announced.end()) fresh.push_back(a);
    const bool announced_anew = !fresh.empty();
    r.announced = v.announced;
    if (v.authenticated) {
      const auto announced = std::move(r.announced);
      r = Record{};
      r.announced = announced;
      continue;
    }
    // Heard while an attempt runs: that attempt hears it too. Once per backoff step at most (the
    // step a dial is at, 1 s while none failed yet).
    const bool nudged = announced_anew || (v.heard && !v.attempt_running);
    const bool may_bring_forward =
        nudged && (!r.brought_forward || now >= *r.brought_forward + reconnect_backoff(std::max<uint32_t>(r.failures, 1)));
    auto candidates = dial_candidates(v, r.offset, may_bring_forward ? fresh : std::vector<std::string>{}, r.tried);
    auto note_tried = [&] {
      for (const auto& a : candidates)
        if (std::ranges::find(r.tried, a) == r.tried.end()) r.tried.push_back(a);
      if (r.tried.size() > 2 * kMaxDialCandidates) r.tried.erase(r.tried.begin(), r.tried.end() - 2 * kMaxDialCandidates);
    };
    const size_t advance = std::max<size_t>(kMaxDialCandidates - std::min(v.proven.size(), kMaxDialCandidates), 1);
    if (v.attempt_running) {
      if (r.running && may_bring_forward && !candidates.empty()) {
        note_tried();
        out.redial.push_back({v.device_id, std::move(candidates)});
        r.brought_forward = now;
        r.offset += advance;
        ++r.failures;  // the attempt given up counts as one that ended without a session
      }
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
    if ((v.permanent_failure && !r.asked) || candidates.empty()) continue;
    const bool held = r.due && now < *r.due;
    if (!r.asked && held && !may_bring_forward) {
      r.waiting = true;
      continue;
    }
    if (!r.asked && held) r.brought_forward = now;
    note_tried();
    out.dial.push_back({v.device_id, std::move(candidates)});
    r.offset += advance;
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
