#include "base/timerfd.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/async_channel.h"
#include "base/async_task.h"

namespace danvelo::base {

bool open_monotonic_timerfd(asio::posix::stream_descriptor& wait) {
  int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) return false;
  asio::error_code ec;
  wait.assign(fd, ec);
  if (ec) ::close(fd);
  return !ec;
}

void arm_timerfd_at(int fd, std::chrono::steady_clock::time_point at) {
  // Zero would disarm it.
  const int64_t ns = std::max<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count(), 1);
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  ::timerfd_settime(fd, TFD_TIMER_ABSTIME, &spec, nullptr);
}

void disarm_timerfd(int fd) {
  itimerspec off{};
  ::timerfd_settime(fd, 0, &off, nullptr);
}

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// The sleeps of one io_context, on one timerfd armed for the earliest of them.
class TimerfdSleeps final : public asio::execution_context::service {
 public:
  using key_type = TimerfdSleeps;
  static inline asio::execution_context::id id;

  explicit TimerfdSleeps(asio::execution_context& ctx) : service(ctx) {}

  // Opens the fd on the first sleep, on the loop itself rather than the caller's strand; false
  // when none could be made.
  bool open(const Executor& ex) {
    std::lock_guard lk(mu_);
    if (opened_) return wait_.has_value();
    opened_ = true;
    const auto* strand = ex.target<asio::strand<Executor>>();
    const auto* on_loop = ex.target<LoopStrand>();
    wait_.emplace(strand ? strand->get_inner_executor() : on_loop ? Executor(on_loop->get_inner_executor()) : ex);
    if (!open_monotonic_timerfd(*wait_)) wait_.reset();
    return wait_.has_value();
  }

  // The sleep's id; the fd is moved earlier when it is the first now.
  uint64_t add(SteadyTime at, OneShotSender<bool> wake) {
    std::lock_guard lk(mu_);
    const uint64_t id = ++last_id_;
    sleeps_.emplace(at, Sleep{id, std::move(wake)});
    arm_locked();
    return id;
  }

  // Gone (woken or cancelled): the fd follows the earliest sleep left.
  void remove(SteadyTime at, uint64_t id) {
    std::optional<Sleep> gone;
    std::lock_guard lk(mu_);
    auto [first, last] = sleeps_.equal_range(at);
    for (auto it = first; it != last; ++it) {
      if (it->second.id != id) continue;
      gone.emplace(std::move(it->second));
      sleeps_.erase(it);
      arm_locked();
      break;
    }
  }

 private:
  struct Sleep {
    uint64_t id;
    OneShotSender<bool> wake;
  };

  void shutdown() override {
    std::multimap<SteadyTime, Sleep> left;
    {
      std::lock_guard lk(mu_);
      left.swap(sleeps_);
      wait_.reset();
      opened_ = true;
    }
  }

  void arm_locked() {
    if (!wait_) return;
    if (sleeps_.empty()) {
      if (armed_) disarm_timerfd(wait_->native_handle());
      armed_.reset();
      // A wait left behind would count as work and hold up the loop's end.
      if (waiting_) wait_->cancel();
      return;
    }
    const SteadyTime first = sleeps_.begin()->first;
    if (armed_ != first) {
      arm_timerfd_at(wait_->native_handle(), first);
      armed_ = first;
    }
    if (waiting_) return;
    waiting_ = true;
    wait_->async_wait(asio::posix::descriptor_base::wait_read, [this](const asio::error_code& ec) { on_ready(ec); });
  }

  void on_ready(const asio::error_code& ec) {
    std::vector<OneShotSender<bool>> due;
    {
      std::lock_guard lk(mu_);
      waiting_ = false;
      if (!wait_) return;
      if (!ec) {
        uint64_t fired = 0;
        (void)::read(wait_->native_handle(), &fired, sizeof fired);  // empty when it was moved since
        const auto now = std::chrono::steady_clock::now();
        while (!sleeps_.empty() && sleeps_.begin()->first <= now) {
          due.push_back(std::move(sleeps_.begin()->second.wake));
          sleeps_.erase(sleeps_.begin());
        }
        armed_.reset();
      }
      // Also after a cancelled wait: a sleep that came since needs one.
      arm_locked();
    }
    for (auto& wake : due) wake.send(true);
  }

  std::mutex mu_;
  std::optional<asio::posix::stream_descriptor> wait_;
  std::multimap<SteadyTime, Sleep> sleeps_;
  std::optional<SteadyTime> armed_;
  bool waiting_ = false;
  bool opened_ = false;
  uint64_t last_id_ = 0;
};

}  // namespace

Task<bool> sleep_on_timerfd_until(SteadyTime at) {
  if (at <= std::chrono::steady_clock::now()) co_return true;
  auto ex = co_await asio::this_coro::executor;
  auto& sleeps = asio::use_service<TimerfdSleeps>(asio::query(ex, asio::execution::context));
  if (!sleeps.open(ex)) {
    asio::steady_timer timer(ex, at);
    auto [ec] = co_await timer.async_wait(as_tuple_task);
    co_return !ec;
  }
  auto [tx, rx] = one_shot<bool>();
  struct Leave {
    TimerfdSleeps& sleeps;
    SteadyTime at;
    uint64_t id;
    ~Leave() { sleeps.remove(at, id); }
  } leave{sleeps, at, sleeps.add(at, std::move(tx))};
  auto woken = co_await rx.receive();
  co_return woken.has_value() && *woken;
}

}  // namespace danvelo::base
