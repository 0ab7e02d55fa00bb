#pragma once
// A stop request that wakes at once every wait racing it: periodic tasks and retry delays end
// when their owner stops, not at their next tick. Copies share one flag.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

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

// Waits until `ready()` answers true: it is asked at once and after each notification of `wake`,
// subscribed before each look so that a change in between is not missed. False on `stop`, or when
// `ready()` has no answer (what it looks at is gone). `ready` should keep nothing alive across
// the wait.
inline Task<bool> wait_until_ready(Notify& wake, StopFlag stop, std::function<std::optional<bool>()> ready) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    auto waiter = wake.subscribe();
    if (stop.load()) co_return false;
    auto answer = ready();
    if (!answer) co_return false;
    if (*answer) co_return true;
    auto woken = co_await (waiter.wait() || stop.wait());
    if (woken.index() != 0 || !std::get<0>(woken)) co_return false;
  }
}

}  // namespace danvelo::base
