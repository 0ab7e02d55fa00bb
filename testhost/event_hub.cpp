#include "event_hub.h"

namespace danvelo::testhost {

std::optional<std::vector<commands::QueuedEvent>> EventStream::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, timeout, [&] { return closed_ || !backlog_.empty(); });
  if (closed_) return std::nullopt;
  std::vector<commands::QueuedEvent> out(std::make_move_iterator(backlog_.begin()), std::make_move_iterator(backlog_.end()));
  backlog_.clear();
  return out;
}

void EventStream::push(const commands::QueuedEvent& event) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (backlog_.size() >= kBacklog) {
      closed_ = true;
      backlog_.clear();
    } else {
      backlog_.push_back(event);
    }
  }
  cv_.notify_all();
}

void EventStream::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::shared_ptr<EventStream> EventHub::subscribe() {
  auto stream = std::make_shared<EventStream>();
  std::lock_guard lock(mutex_);
  if (closed_) {
    stream->close();
  } else {
    streams_.insert(stream);
  }
  return stream;
}

void EventHub::unsubscribe(const std::shared_ptr<EventStream>& stream) {
  stream->close();
  std::lock_guard lock(mutex_);
  streams_.erase(stream);
}

void EventHub::publish(const commands::QueuedEvent& event) {
  std::vector<std::shared_ptr<EventStream>> targets;
  {
    std::lock_guard lock(mutex_);
    targets.assign(streams_.begin(), streams_.end());
  }
  for (const auto& s : targets) s->push(event);
}

void EventHub::close_all() {
  std::set<std::shared_ptr<EventStream>> streams;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    streams.swap(streams_);
  }
  for (const auto& s : streams) s->close();
}

size_t EventHub::subscribers() const {
  std::lock_guard lock(mutex_);
  return streams_.size();
}

std::string sse_frame(const commands::QueuedEvent& event) { return "event: " + event.name + "\ndata: " + event.payload + "\n\n"; }

}  // namespace danvelo::testhost
