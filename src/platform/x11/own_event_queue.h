#pragma once
// The echoes the X11 injector expects for its own requests. The injector pushes each expected
// echo before it sends the request; the capture side asks match() for every raw event that
// comes from the XTEST slave device named in the entry: a match means the event is our own
// injection (the tag a Windows hook would see), anything else counts as real input.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

#include "base/clock.h"

namespace danvelo::platform::x11 {

enum class OwnEventKind : uint8_t { KeyDown, KeyUp, ButtonDown, ButtonUp, Motion };

struct OwnEvent {
  int device = 0;  // XInput device id of the XTEST slave that will report it
  OwnEventKind kind = OwnEventKind::Motion;
  uint32_t detail = 0;  // keycode, button number, 0 for motion
  bool operator==(const OwnEvent&) const = default;
};

inline constexpr std::chrono::seconds kOwnEventLifetime{1};

class OwnEventQueue {
 public:
  void push(const OwnEvent& e, base::Instant now);
  // Entries older than the lifetime are dropped first. The event is ours when it equals the
  // oldest entry of its device; motion entries ahead of a matching key or button entry are
  // dropped as well (the server reports no motion for a move that changes nothing).
  bool match(const OwnEvent& e, base::Instant now);
  // Live entries of every device.
  size_t pending(base::Instant now);
  void clear();

 private:
  struct Entry {
    OwnEvent event;
    base::Instant at;
  };
  void expire_locked(std::deque<Entry>& q, base::Instant now);

  std::mutex mutex_;
  std::map<int, std::deque<Entry>> queues_;
};

// The queue shared by the injector and the capture side of this process.
OwnEventQueue& own_event_queue();

}  // namespace danvelo::platform::x11
