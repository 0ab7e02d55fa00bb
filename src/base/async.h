#pragma once
// The async runtime's vocabulary: Asio (standalone) with C++20 coroutines.
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <optional>

namespace danvelo::base {

template <class T = void>
using Task = asio::awaitable<T>;

using Executor = asio::any_io_executor;

inline constexpr auto use_task = asio::use_awaitable;
inline constexpr auto as_tuple_task = asio::experimental::as_tuple(asio::use_awaitable);

// True when the current coroutine was asked to stop.
inline Task<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Sleeps for `d`; false when the sleep was cancelled.
template <class Rep, class Period>
Task<bool> sleep_for(std::chrono::duration<Rep, Period> d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(as_tuple_task);
  co_return !ec;
}

// A wake-all signal for code confined to one strand: waiters re-check their condition after
// every wake. Waking stores nothing.
class StrandSignal {
 public:
  explicit StrandSignal(const Executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  Task<void> wait() { co_await timer_.async_wait(as_tuple_task); }
  void notify_all() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace danvelo::base
