#pragma once
// Bounded multi-producer channel and one-shot channel for coroutines.
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "base/async_sync.h"

namespace danvelo::base {

// Bounded channel: senders wait for a free slot, receivers for a value. Closing wakes everyone;
// values already queued are still received, later sends fail.
template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Waits for room; false when the channel is closed or the wait was cancelled.
  Task<bool> send(T value) {
    for (;;) {
      auto waiter = writable_.subscribe();
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return false;
        if (items_.size() < capacity_) {
          items_.push_back(std::move(value));
          readable_.notify_one();
          co_return true;
        }
      }
      bool woke = co_await waiter.wait();
      if (!woke) co_return false;
    }
  }

  // Never waits; false when full or closed (the value is dropped).
  bool try_send(T value) {
    std::lock_guard lk(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    readable_.notify_one();
    return true;
  }

  // The next value; none when the channel is closed and empty, or the wait was cancelled.
  Task<std::optional<T>> receive() {
    for (;;) {
      auto waiter = readable_.subscribe();
      {
        std::lock_guard lk(mu_);
        if (!items_.empty()) {
          T v = std::move(items_.front());
          items_.pop_front();
          writable_.notify_one();
          co_return std::optional<T>(std::move(v));
        }
        if (closed_) co_return std::nullopt;
      }
      bool woke = co_await waiter.wait();
      if (!woke) co_return std::nullopt;
    }
  }

  std::optional<T> try_receive() {
    std::lock_guard lk(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    writable_.notify_one();
    return v;
  }

  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    readable_.notify_all();
    writable_.notify_all();
  }

  bool is_closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t capacity() const { return capacity_; }
  size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  size_t free_slots() const {
    std::lock_guard lk(mu_);
    return capacity_ - items_.size();
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
  Notify readable_;
  Notify writable_;
};

enum class OneShotError { SenderDropped, Cancelled };

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  Notify ready;
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneShotSender() { drop(); }

  // False when the receiver is gone or a value was already sent.
  bool send(T value) {
    if (!s_) return false;
    auto s = std::move(s_);
    bool delivered = false;
    {
      std::lock_guard lk(s->mu);
      s->sender_gone = true;
      if (!s->receiver_gone) {
        s->value.emplace(std::move(value));
        delivered = true;
      }
    }
    s->ready.notify_one();
    return delivered;
  }
  bool receiver_gone() const {
    if (!s_) return true;
    std::lock_guard lk(s_->mu);
    return s_->receiver_gone;
  }

 private:
  void drop() {
    if (!s_) return;
    auto s = std::move(s_);
    {
      std::lock_guard lk(s->mu);
      s->sender_gone = true;
    }
    s->ready.notify_one();
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  ~OneShotReceiver() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    s_->receiver_gone = true;
  }

  // The value, or SenderDropped when the sender went away without sending.
  Task<std::expected<T, OneShotError>> receive() {
    for (;;) {
      auto waiter = s_->ready.subscribe();
      {
        std::lock_guard lk(s_->mu);
        if (s_->value) {
          T v = std::move(*s_->value);
          s_->value.reset();
          co_return std::expected<T, OneShotError>(std::move(v));
        }
        if (s_->sender_gone) co_return std::unexpected(OneShotError::SenderDropped);
      }
      bool woke = co_await waiter.wait();
      if (!woke) co_return std::unexpected(OneShotError::Cancelled);
    }
  }
  std::optional<T> try_receive() {
    std::lock_guard lk(s_->mu);
    if (!s_->value) return std::nullopt;
    T v = std::move(*s_->value);
    s_->value.reset();
    return v;
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace danvelo::base
