#pragma once
// Spawned tasks with handles: cancellation, joining, and telling a task that ended by an
// exception apart from one that was cancelled. Plus first-of-several with a random start.
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/async_sync.h"
#include "base/result.h"

namespace danvelo::base {

struct TaskFailure {
  enum class Kind { Panicked, Cancelled };
  Kind kind;
  std::string text;  // the exception's description, or "cancelled"
};

template <class T>
using TaskOutcome = std::expected<T, TaskFailure>;

using LoopStrand = asio::strand<asio::io_context::executor_type>;

// A strand straight over the io_context executor that `ex` is or runs on (through strands); none
// for any other executor. A strand over the type-erased executor copies it to the heap and
// queries it there at every hop.
inline std::optional<LoopStrand> loop_strand(const Executor& ex) {
  using Loop = asio::io_context::executor_type;
  if (const auto* loop = ex.target<Loop>()) return asio::make_strand(*loop);
  if (const auto* tracked = ex.target<asio::io_context::basic_executor_type<std::allocator<void>, 4>>())
    return asio::make_strand(asio::require(*tracked, asio::execution::outstanding_work.untracked));
  if (const auto* strand = ex.target<LoopStrand>()) return asio::make_strand(strand->get_inner_executor());
  if (const auto* strand = ex.target<asio::strand<Executor>>()) return loop_strand(strand->get_inner_executor());
  return std::nullopt;
}

namespace detail {
inline Executor own_strand(const Executor& ex) {
  if (auto loop = loop_strand(ex)) return *loop;
  return asio::make_strand(ex);
}

template <class T>
struct TaskState {
  explicit TaskState(const Executor& ex) : strand(own_strand(ex)) {}
  Executor strand;
  asio::cancellation_signal signal;  // touched only on `strand`
  std::mutex mu;
  std::optional<TaskOutcome<T>> outcome;
  bool cancel_requested = false;
  Notify done;
};

inline std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}
}  // namespace detail

template <class T>
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> s) : s_(std::move(s)) {}

  // Asks the task to stop at its next suspension point; does not wait.
  void cancel() const {
    if (!s_) return;
    {
      std::lock_guard lk(s_->mu);
      if (s_->outcome) return;
      s_->cancel_requested = true;
    }
    asio::dispatch(s_->strand, [s = s_] { s->signal.emit(asio::cancellation_type::all); });
  }

  bool finished() const {
    if (!s_) return true;
    std::lock_guard lk(s_->mu);
    return s_->outcome.has_value();
  }

  // Waits for the end; the result, or how the task failed. Joining again gives the same outcome.
  Task<TaskOutcome<T>> join() const {
    for (;;) {
      auto waiter = s_->done.subscribe();
      {
        std::lock_guard lk(s_->mu);
        if (s_->outcome) co_return *s_->outcome;
      }
      bool woke = co_await waiter.wait();
      if (!woke) co_return std::unexpected(TaskFailure{TaskFailure::Kind::Cancelled, "cancelled"});
    }
  }

 private:
  std::shared_ptr<detail::TaskState<T>> s_;
};

// Runs `task` on its own strand of `ex`.
template <class T>
TaskHandle<T> spawn(const Executor& ex, Task<T> task) {
  auto s = std::make_shared<detail::TaskState<T>>(ex);
  auto finish = [s](TaskOutcome<T> outcome) {
    {
      std::lock_guard lk(s->mu);
      s->outcome.emplace(std::move(outcome));
    }
    s->done.notify_all();
  };
  auto on_done = [s, finish](std::exception_ptr e, auto&&... value) {
    if (e) {
      bool was_cancelled;
      {
        std::lock_guard lk(s->mu);
        was_cancelled = s->cancel_requested;
      }
      finish(std::unexpected(was_cancelled ? TaskFailure{TaskFailure::Kind::Cancelled, "cancelled"}
                                           : TaskFailure{TaskFailure::Kind::Panicked, detail::describe(e)}));
    } else if constexpr (std::is_void_v<T>) {
      finish(TaskOutcome<T>());
    } else {
      finish(TaskOutcome<T>(std::move(value)...));
    }
  };
  asio::co_spawn(s->strand, std::move(task), asio::bind_cancellation_slot(s->signal.slot(), std::move(on_done)));
  return TaskHandle<T>(std::move(s));
}

// Waits for the first of `tasks` to finish and cancels the rest (waiting for them to stop).
// The tasks are started in a rotated order chosen at random, so none is favoured when several
// are ready at once. Gives the winner's index and outcome.
template <class T>
Task<std::pair<size_t, TaskOutcome<T>>> first_of(std::vector<Task<T>> tasks) {
  auto ex = co_await asio::this_coro::executor;
  const size_t n = tasks.size();
  struct Shared {
    std::mutex mu;
    std::optional<std::pair<size_t, TaskOutcome<T>>> first;
    size_t remaining = 0;
    Notify changed;
  };
  auto shared = std::make_shared<Shared>();
  shared->remaining = n;
  std::vector<TaskHandle<T>> handles(n);
  thread_local std::minstd_rand rng{std::random_device{}()};
  size_t start = n ? rng() % n : 0;
  for (size_t k = 0; k < n; ++k) {
    size_t i = (start + k) % n;
    auto body = [](Task<T> t, std::shared_ptr<Shared> sh) -> Task<T> {
      struct Mark {
        std::shared_ptr<Shared> sh;
        ~Mark() {
          { std::lock_guard lk(sh->mu); --sh->remaining; }
          sh->changed.notify_all();
        }
      } mark{sh};
      co_return co_await std::move(t);
    };
    handles[i] = spawn(ex, body(std::move(tasks[i]), shared));
  }
  // Learn the winner by joining in the background, in the same rotated order so that tasks done at once
  // do not favour the lowest index.
  for (size_t k = 0; k < n; ++k) {
    size_t i = (start + k) % n;
    asio::co_spawn(ex, [](TaskHandle<T> h, std::shared_ptr<Shared> sh, size_t idx) -> Task<void> {
      auto outcome = co_await h.join();
      {
        std::lock_guard lk(sh->mu);
        if (!sh->first) sh->first.emplace(idx, std::move(outcome));
      }
      sh->changed.notify_all();
    }(handles[i], shared, i), asio::detached);
  }
  for (;;) {
    auto waiter = shared->changed.subscribe();
    {
      std::lock_guard lk(shared->mu);
      if (shared->first) break;
    }
    bool woke = co_await waiter.wait();
    if (!woke) break;
  }
  for (auto& h : handles) h.cancel();
  for (auto& h : handles) (void)co_await h.join();
  std::lock_guard lk(shared->mu);
  if (!shared->first) co_return std::pair<size_t, TaskOutcome<T>>{n, std::unexpected(TaskFailure{TaskFailure::Kind::Cancelled, "cancelled"})};
  co_return std::move(*shared->first);
}

}  // namespace danvelo::base
