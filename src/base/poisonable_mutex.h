#pragma once
// A mutex that owns its data and is poisoned when a holder unwinds by exception,
// so later holders can tell that the data may be half-changed.
#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <utility>

namespace danvelo::base {

template <class T>
class PoisonableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() { release(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

    // Unlocks early.
    void release() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true, std::memory_order_release);
      owner_->mutex_.unlock();
      owner_ = nullptr;
    }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    PoisonableMutex* owner_;
    int exceptions_;
  };

  // The lock was poisoned; the guard is held all the same and can be taken over.
  class Poisoned {
   public:
    explicit Poisoned(Guard guard) : guard_(std::move(guard)) {}
    Guard into_inner() && { return std::move(guard_); }

   private:
    Guard guard_;
  };

  PoisonableMutex() = default;
  explicit PoisonableMutex(T value) : value_(std::move(value)) {}
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  std::expected<Guard, Poisoned> lock() {
    mutex_.lock();
    Guard guard(this);
    if (poisoned_.load(std::memory_order_acquire)) return std::unexpected(Poisoned(std::move(guard)));
    return guard;
  }

  // Locks and ignores poisoning.
  Guard lock_ignoring_poison() {
    mutex_.lock();
    return Guard(this);
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

  // Test hook: poison as if a holder had failed.
  void poison_for_test() { poisoned_.store(true, std::memory_order_release); }
  void clear_poison() { poisoned_.store(false, std::memory_order_release); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace danvelo::base
