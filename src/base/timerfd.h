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

}  // namespace danvelo::base
