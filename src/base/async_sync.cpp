#include "base/async_sync.h"

#include <atomic>

namespace danvelo::base {
namespace {

std::atomic<void (*)()> g_wake_hook{nullptr};

}  // namespace

void set_notify_wake_hook_for_test(void (*hook)()) { g_wake_hook.store(hook); }

void Notify::drop_channel(Slot& slot) {
  std::lock_guard lk(slot.mu);
  slot.chan.reset();
}

Notify::Waiter::~Waiter() {
  if (!slot_) return;
  drop_channel(*slot_);
  if (owner_) owner_->unsubscribe(slot_);
}

Task<bool> Notify::Waiter::wait() {
  {
    std::lock_guard lk(slot_->mu);
    if (slot_->woken) {
      slot_->consumed = true;
      co_return true;
    }
    slot_->chan = std::make_unique<asio::experimental::concurrent_channel<void(asio::error_code, int)>>(
        co_await asio::this_coro::executor, 1);
  }
  auto [ec, unused] = co_await slot_->chan->async_receive(as_tuple_task);
  (void)unused;
  std::lock_guard lk(slot_->mu);
  slot_->chan.reset();
  if (slot_->woken) {
    slot_->consumed = true;
    co_return true;
  }
  (void)ec;
  co_return false;
}

Notify::Waiter Notify::subscribe() {
  auto slot = std::make_shared<Slot>();
  std::lock_guard lk(mu_);
  if (permit_) {
    permit_ = false;
    slot->woken = true;
    slot->by_one = true;
  } else {
    waiters_.push_back(slot);
  }
  return Waiter(this, std::move(slot));
}

void Notify::notify_one() {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lk(mu_);
    if (waiters_.empty()) {
      permit_ = true;
      return;
    }
    slot = waiters_.front();
    waiters_.pop_front();
  }
  {
    std::lock_guard lk(slot->mu);
    slot->woken = true;
    slot->by_one = true;
    if (slot->chan) slot->chan->try_send(asio::error_code{}, 0);
  }
  if (auto hook = g_wake_hook.load(std::memory_order_relaxed)) hook();
}

void Notify::notify_all() {
  std::list<std::shared_ptr<Slot>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(waiters_);
  }
  for (auto& slot : all) {
    std::lock_guard lk(slot->mu);
    slot->woken = true;
    if (slot->chan) slot->chan->try_send(asio::error_code{}, 0);
  }
}

void Notify::unsubscribe(const std::shared_ptr<Slot>& slot) {
  bool pass_on = false;
  {
    std::lock_guard lk(mu_);
    waiters_.remove(slot);
    std::lock_guard slk(slot->mu);
    // A single wake given to a waiter that left without taking it goes to the next one.
    pass_on = slot->woken && slot->by_one && !slot->consumed;
  }
  if (pass_on) notify_one();
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto free = try_lock()) co_return free;  // not held: no wait to set up
  for (;;) {
    auto waiter = released_.subscribe();
    {
      std::lock_guard lk(mu_);
      if (!locked_) {
        locked_ = true;
        co_return Guard(this);
      }
    }
    bool woke = co_await waiter.wait();
    if (!woke) co_return Guard();
  }
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::lock_guard lk(mu_);
  if (locked_) return Guard();
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  {
    std::lock_guard lk(mu_);
    locked_ = false;
  }
  released_.notify_one();
}

}  // namespace danvelo::base
