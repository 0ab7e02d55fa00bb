#pragma once
// Events to the front end, emitted from any thread and delivered on the front end's thread.
// `emit` serialises the payload at once, queues it and returns: it never waits for the front
// end and never calls back into its caller (it may be called under the caller's locks). The
// waker only tells the front end's loop that something is queued.
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/event_emitter.h"

namespace danvelo::commands {

struct QueuedEvent {
  std::string name;
  std::string payload;  // compact JSON; "null" for an event without a payload
};

// Names the front end accepts: letters, digits, '-', '/', ':' and '_'.
bool valid_event_name(std::string_view name);

class EventQueue final : public base::EventEmitter {
 public:
  static constexpr size_t kDefaultCapacity = 4096;
  explicit EventQueue(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // False when the name is invalid or the queue is full; the event is then dropped.
  bool emit(std::string_view name, const base::json::Value& payload) override;

  // Called, outside the queue's lock, when an event arrives in an empty queue. The waker
  // must only schedule the front end's drain (post to its loop); it must not drain itself.
  void set_waker(std::function<void()> waker);

  // On the front end's thread: hands up to `max` events to `deliver`, oldest first, and
  // returns how many. The waker is not called again for events left behind: when pending()
  // is not zero after a drain, the loop drains again.
  size_t drain(size_t max, const std::function<void(const QueuedEvent&)>& deliver);

  size_t pending() const;
  size_t dropped() const;

 private:
  size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<QueuedEvent> queue_;
  std::function<void()> waker_;
  size_t dropped_ = 0;
};

}  // namespace danvelo::commands
