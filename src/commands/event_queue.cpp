#include "commands/event_queue.h"

#include <vector>

namespace danvelo::commands {

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool EventQueue::emit(std::string_view name, const base::json::Value& payload) {
  if (!valid_event_name(name)) return false;
  QueuedEvent event{std::string(name), base::json::dump_compact(payload)};
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    bool was_empty = queue_.empty();
    queue_.push_back(std::move(event));
    if (was_empty) wake = waker_;
  }
  if (wake) wake();
  return true;
}

void EventQueue::set_waker(std::function<void()> waker) {
  bool pending_now;
  {
    std::lock_guard lock(mutex_);
    waker_ = waker;
    pending_now = !queue_.empty();
  }
  if (pending_now && waker) waker();
}

size_t EventQueue::drain(size_t max, const std::function<void(const QueuedEvent&)>& deliver) {
  std::vector<QueuedEvent> batch;
  {
    std::lock_guard lock(mutex_);
    size_t n = std::min(max, queue_.size());
    batch.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
  }
  for (const auto& event : batch) deliver(event);
  return batch.size();
}

size_t EventQueue::pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

size_t EventQueue::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace danvelo::commands
