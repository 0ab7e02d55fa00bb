#pragma once
// A stop request that wakes at once every wait racing it: periodic tasks and retry delays end
// when their owner stops, not at their next tick. Copies share one flag.
#include <atomic>
#include <memory>

#include "base/async_sync.h"

namespace danvelo::base {

class StopFlag {
 public:
  bool load() const noexcept { return state_->stopped.load(); }
  // Sets the flag and wakes every wait().
  void request() {
    state_->stopped.store(true);
    state_->woken.notify_all();
  }
  // Resolves once stop is requested (at once when it already was); race it with a sleep.
  Task<void> wait() const {
    auto state = state_;
    for (;;) {
      auto waiter = state->woken.subscribe();
      if (state->stopped.load()) co_return;
      if (!co_await waiter.wait()) co_return;
    }
  }

 private:
  struct State {
    std::atomic<bool> stopped{false};
    Notify woken;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace danvelo::base
