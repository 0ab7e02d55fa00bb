#include "control/pointer_ticker.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/thread.h"
#include "base/timerfd.h"

namespace danvelo::control {
namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, as the timerfd

void drain(int fd) {
  uint64_t count;
  ssize_t n = ::read(fd, &count, sizeof count);
  (void)n;
}

void signal(int fd) {
  uint64_t one = 1;
  ssize_t n = ::write(fd, &one, sizeof one);
  (void)n;
}

class ThreadTicker final : public PointerTicker {
 public:
  ThreadTicker(const base::Executor& ex, int timer_fd, int tick_fd, int stop_fd)
      : ex_(ex), timer_fd_(timer_fd), stop_fd_(stop_fd), tick_(ex, tick_fd), next_(Clock::now() + kPointerSendPeriod) {
    thread_ = base::spawn_named("pointer-ticker", [this] { run(); });
  }

  ~ThreadTicker() override {
    signal(stop_fd_);
    thread_.join();
    ::close(timer_fd_);
    ::close(stop_fd_);
  }

  base::Task<bool> tick() override {
    if (first_) {
      first_ = false;
      co_return true;
    }
    // A count left by a tick whose wait was abandoned would end this wait at once.
    drain(tick_.native_handle());
    {
      std::lock_guard lk(mu_);
      armed_ = true;
      base::arm_timerfd_at(timer_fd_, next_);
    }
    auto [ec] = co_await tick_.async_wait(asio::posix::descriptor_base::wait_read, base::as_tuple_task);
    drain(tick_.native_handle());
    std::lock_guard lk(mu_);
    if (ec) {
      armed_ = false;
      co_return false;
    }
    // Missed points are skipped, counted from when the sender takes the tick: after a stall
    // (of the grid or of the sender) one tick comes at once and the grid keeps its phase.
    next_ += kPointerSendPeriod;
    auto now = Clock::now();
    if (next_ <= now) next_ += kPointerSendPeriod * ((now - next_) / kPointerSendPeriod + 1);
    co_return true;
  }

  void restart() override {
    std::lock_guard lk(mu_);
    next_ = Clock::now() + kPointerSendPeriod;
  }

  base::Task<void> idle_limit() override {
    asio::steady_timer t(ex_, kPointerIdleLimit);
    co_await t.async_wait(base::as_tuple_task);
  }

 private:
  void run() {
    pollfd fds[2] = {{timer_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!fds[0].revents) continue;
      drain(timer_fd_);
      std::lock_guard lk(mu_);
      if (!armed_ || Clock::now() < next_) continue;
      armed_ = false;
      signal(tick_.native_handle());
    }
  }

  base::Executor ex_;
  const int timer_fd_;
  const int stop_fd_;
  asio::posix::stream_descriptor tick_;  // owns the eventfd the thread writes at each tick
  std::mutex mu_;                        // armed_, next_
  bool armed_ = false;
  Clock::time_point next_;
  bool first_ = true;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<PointerTicker> make_thread_pointer_ticker(const base::Executor& ex) {
  int timer_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  int tick_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  int stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (timer_fd < 0 || tick_fd < 0 || stop_fd < 0) {
    for (int fd : {timer_fd, tick_fd, stop_fd})
      if (fd >= 0) ::close(fd);
    return make_steady_pointer_ticker(ex);
  }
  return std::make_unique<ThreadTicker>(ex, timer_fd, tick_fd, stop_fd);
}

}  // namespace danvelo::control
