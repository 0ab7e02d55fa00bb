#pragma once
// A CLOCK_MONOTONIC timerfd (steady_clock's clock), watched by the event loop. Unlike an
// event-loop timer, moving it later or disarming it leaves no wake-up at the old deadline.
#include <chrono>

#include "base/async.h"

namespace danvelo::base {

// Opens a non-blocking timerfd into `wait`; false when none could be made.
bool open_monotonic_timerfd(asio::posix::stream_descriptor& wait);
// Arms `fd` for the steady_clock instant `at`; one already past fires at once.
void arm_timerfd_at(int fd, std::chrono::steady_clock::time_point at);
void disarm_timerfd(int fd);

// Sleeps until `at` on one timerfd that every sleep of the caller's event loop shares: the fd is
// armed for the earliest sleep left, so a sleep that ends early (cancelled, or a lost race)
// leaves no wake-up at its deadline, and a sleep opens no descriptor of its own. True at the
// deadline (at once for one already past), false when cancelled.
Task<bool> sleep_on_timerfd_until(std::chrono::steady_clock::time_point at);

}  // namespace danvelo::base
