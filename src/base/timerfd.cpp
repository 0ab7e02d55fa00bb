#include "base/timerfd.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>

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

}  // namespace danvelo::base
