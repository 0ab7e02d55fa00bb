#pragma once
// Monitor changes for more than one listener: the desktop's one change listener (Displays::
// set_change_listener) fanned out to every live subscription.
#include <cstdint>
#include <functional>
#include <memory>

namespace danvelo::platform {

// Ends its listener's calls when destroyed (a call under way finishes first).
class DisplayChangeSubscription {
 public:
  explicit DisplayChangeSubscription(uint64_t id) : id_(id) {}
  ~DisplayChangeSubscription();
  DisplayChangeSubscription(const DisplayChangeSubscription&) = delete;
  DisplayChangeSubscription& operator=(const DisplayChangeSubscription&) = delete;

 private:
  uint64_t id_;
};

// Calls `on_change`, on any thread, after each change the installed desktop reports; none when
// it reports nothing (the caller then looks again by itself).
std::unique_ptr<DisplayChangeSubscription> subscribe_display_changes(std::function<void()> on_change);

}  // namespace danvelo::platform
