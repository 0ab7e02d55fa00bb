#pragma once
// A pool of threads for blocking work, awaited from coroutines; and a small runtime (an
// io_context with worker threads) for services and tests.
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <variant>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/async_channel.h"
#include "base/thread.h"

namespace danvelo::base {

// The blocking jobs started from the coroutines of one execution context. A job may hold objects
// of that context and sends its result to a waiter there, so the context's runtime waits for them
// before it ends (and the context itself, as a last resort, when it shuts down).
class BlockingJobs final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit BlockingJobs(asio::execution_context& context) : service(context) {}

  // One running job, until the ticket is dropped.
  class Ticket {
   public:
    explicit Ticket(BlockingJobs* jobs) : jobs_(jobs) {}
    Ticket(Ticket&& o) noexcept : jobs_(std::exchange(o.jobs_, nullptr)) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (jobs_) jobs_->finished();
    }

   private:
    BlockingJobs* jobs_;
  };

  Ticket started() {
    std::lock_guard lk(mu_);
    ++running_;
    return Ticket(this);
  }
  void wait_idle() {
    std::unique_lock lk(mu_);
    idle_.wait(lk, [this] { return running_ == 0; });
  }

 private:
  void finished() {
    std::lock_guard lk(mu_);
    if (--running_ == 0) idle_.notify_all();
  }
  void shutdown() override { wait_idle(); }

  std::mutex mu_;
  std::condition_variable idle_;
  size_t running_ = 0;
};

// Waits until every blocking job started from `context`'s coroutines has ended, its function and
// captures destroyed. A runtime calls it once its threads are joined, before its context goes.
inline void wait_for_blocking_jobs(asio::execution_context& context) {
  if (asio::has_service<BlockingJobs>(context)) asio::use_service<BlockingJobs>(context).wait_idle();
}

namespace detail {
// A pool job: the ticket is declared first, so it is dropped last, after the function and the
// sender (and whatever they hold) are gone.
template <class F, class Box>
struct PoolJob {
  BlockingJobs::Ticket ticket;
  F fn;
  OneShotSender<Box> tx;
  void operator()() {
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        fn();
        tx.send(Box(std::monostate{}));
      } else {
        tx.send(Box(fn()));
      }
    } catch (...) {
      tx.send(Box(std::unexpected(std::current_exception())));
    }
  }
};
}  // namespace detail

class BlockingPool {
 public:
  explicit BlockingPool(size_t threads) : pool_(threads) {}
  ~BlockingPool() { pool_.join(); }

  // Runs `fn` on the pool and resumes with its result; an exception from `fn` is rethrown here.
  // The caller's runtime does not end before the job has (see BlockingJobs).
  template <class F>
  auto run(F fn) -> Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    using Box = std::expected<std::conditional_t<std::is_void_v<R>, std::monostate, R>, std::exception_ptr>;
    auto [tx, rx] = one_shot<Box>();
    auto ex = co_await asio::this_coro::executor;
    auto& jobs = asio::use_service<BlockingJobs>(asio::query(ex, asio::execution::context));
    asio::post(pool_, detail::PoolJob<F, Box>{jobs.started(), std::move(fn), std::move(tx)});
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
  // Lets queued work finish (for up to two seconds), then stops; then waits for the blocking
  // jobs its coroutines started.
  void stop() {
    guard_.reset();
    for (int i = 0; i < 200 && !io_.stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    io_.stop();
    for (auto& t : workers_)
      if (t.joinable()) t.join();
    wait_for_blocking_jobs(io_);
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
