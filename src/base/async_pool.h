#pragma once
// A pool of threads for blocking work, awaited from coroutines; and a small runtime (an
// io_context with worker threads) for services and tests.
#include <future>
#include <thread>
#include <variant>
#include <type_traits>
#include <vector>

#include "base/async_channel.h"
#include "base/thread.h"

namespace danvelo::base {

class BlockingPool {
 public:
  explicit BlockingPool(size_t threads) : pool_(threads) {}
  ~BlockingPool() { pool_.join(); }

  // Runs `fn` on the pool and resumes with its result; an exception from `fn` is rethrown here.
  template <class F>
  auto run(F fn) -> Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    using Box = std::expected<std::conditional_t<std::is_void_v<R>, std::monostate, R>, std::exception_ptr>;
    auto [tx, rx] = one_shot<Box>();
    asio::post(pool_, [fn = std::move(fn), tx = std::move(tx)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          tx.send(Box(std::monostate{}));
        } else {
          tx.send(Box(fn()));
        }
      } catch (...) {
        tx.send(Box(std::unexpected(std::current_exception())));
      }
    });
    auto got = co_await rx.receive();
    if (!got) throw std::runtime_error("blocking job abandoned");
    if (!*got) std::rethrow_exception(got->error());
    if constexpr (!std::is_void_v<R>) co_return std::move(**got);
  }

 private:
  asio::thread_pool pool_;
};

// An io_context run by `threads` named worker threads until stop() or destruction.
class Runtime {
 public:
  // With one thread the context is told so: work posted from that thread then stays in its
  // private queue instead of waking the reactor through a system call.
  explicit Runtime(size_t threads = 2, std::string name = "danvelo-rt")
      : io_(threads == 1 ? 1 : ASIO_CONCURRENCY_HINT_DEFAULT), guard_(asio::make_work_guard(io_)) {
    for (size_t i = 0; i < threads; ++i) {
      workers_.emplace_back([this, name] {
        set_current_thread_name(name);
        io_.run();
      });
    }
  }
  ~Runtime() { stop(); }
  Executor executor() { return io_.get_executor(); }
  asio::io_context& context() { return io_; }
  // Lets queued work finish (for up to two seconds), then stops.
  void stop() {
    guard_.reset();
    for (int i = 0; i < 200 && !io_.stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    io_.stop();
    for (auto& t : workers_)
      if (t.joinable()) t.join();
  }

  // Runs `task` to completion from a non-runtime thread and returns its value. The task gets a
  // strand of its own, so operations it runs side by side (awaitable operators) are serialised.
  template <class T>
  T block_on(Task<T> task) {
    std::promise<void> done;
    auto fut = done.get_future();
    using Box = std::expected<std::conditional_t<std::is_void_v<T>, std::monostate, T>, std::exception_ptr>;
    std::optional<Box> box;
    asio::co_spawn(asio::make_strand(io_), std::move(task), [&](std::exception_ptr e, auto&&... v) {
      if (e) box.emplace(std::unexpected(e));
      else if constexpr (std::is_void_v<T>) box.emplace(std::monostate{});
      else box.emplace(std::move(v)...);
      done.set_value();
    });
    fut.wait();
    if (!*box) std::rethrow_exception(box->error());
    if constexpr (!std::is_void_v<T>) return std::move(**box);
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> workers_;
};

}  // namespace danvelo::base
