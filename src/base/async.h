#pragma once
// The async runtime's vocabulary: Asio (standalone) with C++20 coroutines.
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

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

namespace detail {
// Re-emits a caller's cancellation on the executor the callee runs on, where its operations install
// and clear their cancellation handlers.
struct ForwardCancellation {
  std::shared_ptr<asio::cancellation_signal> signal;
  Executor ex;
  void operator()(asio::cancellation_type_t type) {
    asio::dispatch(ex, [s = signal, type] { s->emit(type); });
  }
};
}  // namespace detail

// Runs `task` on `ex` (a strand, typically) and waits for it. Unlike awaiting a plain co_spawn,
// cancelling the caller reaches the task on `ex` rather than from the caller's thread, which would
// race with the task's own operations.
template <class T>
Task<T> run_on(Executor ex, Task<T> task) {
  using Signature = std::conditional_t<std::is_void_v<T>, void(std::exception_ptr), void(std::exception_ptr, T)>;
  return asio::async_initiate<decltype(use_task), Signature>(
      [ex](auto handler, Task<T> t) {
        auto signal = std::make_shared<asio::cancellation_signal>();
        auto outer = asio::get_associated_cancellation_slot(handler);
        if (outer.is_connected()) outer.template emplace<detail::ForwardCancellation>(signal, ex);
        auto caller = asio::get_associated_executor(handler);
        auto done = [signal, h = std::move(handler)](std::exception_ptr e, auto&&... v) mutable {
          std::move(h)(e, std::forward<decltype(v)>(v)...);
        };
        asio::co_spawn(ex, std::move(t), asio::bind_cancellation_slot(signal->slot(), asio::bind_executor(caller, std::move(done))));
      },
      use_task, std::move(task));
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
