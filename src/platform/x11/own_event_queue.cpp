#include "platform/x11/own_event_queue.h"

namespace danvelo::platform::x11 {

void OwnEventQueue::expire_locked(std::deque<Entry>& q, base::Instant now) {
  while (!q.empty() && now > q.front().at && now - q.front().at > kOwnEventLifetime) q.pop_front();
}

void OwnEventQueue::push(const OwnEvent& e, base::Instant now) {
  std::lock_guard lock(mutex_);
  auto& q = queues_[e.device];
  expire_locked(q, now);
  q.push_back({e, now});
}

bool OwnEventQueue::match(const OwnEvent& e, base::Instant now) {
  std::lock_guard lock(mutex_);
  auto it = queues_.find(e.device);
  if (it == queues_.end()) return false;
  auto& q = it->second;
  expire_locked(q, now);
  size_t i = 0;
  while (i < q.size() && !(q[i].event == e) && q[i].event.kind == OwnEventKind::Motion && e.kind != OwnEventKind::Motion) ++i;
  if (i == q.size() || !(q[i].event == e)) return false;
  q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(i) + 1);
  return true;
}

size_t OwnEventQueue::pending(base::Instant now) {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (auto& [device, q] : queues_) {
    expire_locked(q, now);
    n += q.size();
  }
  return n;
}

void OwnEventQueue::clear() {
  std::lock_guard lock(mutex_);
  queues_.clear();
}

OwnEventQueue& own_event_queue() {
  static OwnEventQueue q;
  return q;
}

}  // namespace danvelo::platform::x11
