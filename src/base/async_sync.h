#pragma once
// Waking and locking between coroutines on any executor or thread.
#include <atomic>
#include <list>
#include <memory>
#include <mutex>

#include "base/async.h"

namespace danvelo::base {

// Notify: notify_one wakes one waiter or, with nobody waiting, stores one permit for the next
// wait; notify_all wakes everyone waiting at that moment and stores nothing. A waiter counts
// from subscribe(), before it first suspends, so a wake between subscribe() and wait() is kept.
// Notifying from any thread is safe: the channel a wait suspends on is dropped by the waiter
// when the wait ends or the waiter goes, on its own executor, so a notifier that happens to hold
// the last reference to the waiter's slot never destroys it after the waiter's runtime is gone.
class Notify {
  struct Slot;

 public:
  class Waiter {
   public:
    Waiter(Waiter&&) noexcept = default;
    Waiter& operator=(Waiter&&) noexcept = default;
    ~Waiter();
    // Resolves when woken; false when the wait was cancelled.
    Task<bool> wait();

   private:
    friend class Notify;
    Waiter(Notify* owner, std::shared_ptr<Slot> slot) : owner_(owner), slot_(std::move(slot)) {}
    Notify* owner_;
    std::shared_ptr<Slot> slot_;
  };

  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  Waiter subscribe();
  Task<bool> wait() { co_return co_await subscribe().wait(); }
  void notify_one();
  void notify_all();

 private:
  struct Slot {
    std::mutex mu;
    bool woken = false;
    bool by_one = false;
    bool consumed = false;
    std::unique_ptr<asio::experimental::concurrent_channel<void(asio::error_code, int)>> chan;
  };
  void unsubscribe(const std::shared_ptr<Slot>& slot);
  static void drop_channel(Slot& slot);

  std::mutex mu_;
  bool permit_ = false;
  std::list<std::shared_ptr<Slot>> waiters_;
};

// A flag whose every change wakes `changed()` (all), so what watches it sleeps until it moves.
// Setting it to the value it holds wakes nothing.
class WatchedFlag {
 public:
  WatchedFlag() : changed_(std::make_shared<Notify>()) {}
  // Wakes `changed`, which may wake the same watcher for other reasons too.
  explicit WatchedFlag(std::shared_ptr<Notify> changed) : changed_(std::move(changed)) {}
  bool load(std::memory_order order = std::memory_order_seq_cst) const noexcept { return value_.load(order); }
  void store(bool value) { (void)exchange(value); }
  // Sets the flag; the value it held.
  bool exchange(bool value) {
    const bool was = value_.exchange(value);
    if (was != value) changed_->notify_all();
    return was;
  }
  const std::shared_ptr<Notify>& changed() const noexcept { return changed_; }

 private:
  std::atomic<bool> value_{false};
  const std::shared_ptr<Notify> changed_;
};

// Tests: `hook` runs on the notifying thread after each notify_one wake, while that thread still
// holds the woken waiter's slot; null removes it.
void set_notify_wake_hook_for_test(void (*hook)());

// A mutex whose lock is awaited instead of blocking. Fair enough for short sections; the guard
// unlocks on destruction.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    explicit operator bool() const { return m_ != nullptr; }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  // An empty guard when the wait was cancelled.
  Task<Guard> lock();
  Guard try_lock();

 private:
  void unlock();
  std::mutex mu_;
  bool locked_ = false;
  Notify released_;
};

}  // namespace danvelo::base
