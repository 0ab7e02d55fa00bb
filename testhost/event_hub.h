#pragma once
// Fans the front end's events out to every connected event stream. Each stream has a bounded
// backlog; a stream that falls that far behind is closed (the browser reconnects).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "commands/event_queue.h"

namespace danvelo::testhost {

class EventStream {
 public:
  static constexpr size_t kBacklog = 1024;
  // Waits up to `timeout` for events; nullopt once the stream is closed.
  std::optional<std::vector<commands::QueuedEvent>> next(std::chrono::milliseconds timeout);
  void push(const commands::QueuedEvent& event);
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<commands::QueuedEvent> backlog_;
  bool closed_ = false;
};

class EventHub {
 public:
  std::shared_ptr<EventStream> subscribe();
  void unsubscribe(const std::shared_ptr<EventStream>& stream);
  void publish(const commands::QueuedEvent& event);
  void close_all();
  size_t subscribers() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::shared_ptr<EventStream>> streams_;
  bool closed_ = false;
};

// "event: {name}\ndata: {payload}\n\n" (payloads are compact JSON, so they hold no line break).
std::string sse_frame(const commands::QueuedEvent& event);

}  // namespace danvelo::testhost
