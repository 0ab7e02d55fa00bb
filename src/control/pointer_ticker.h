#pragma once
// The pointer sender's grid on a dedicated thread: the thread sleeps on a timerfd to the grid's
// absolute points and wakes the sender through an eventfd, so a busy runtime timer queue adds no
// jitter. The timer is armed only while the sender waits for a tick; an idle sender leaves the
// thread asleep.
#include <memory>

#include "control/pointer_sender.h"

namespace danvelo::control {

// Falls back to the runtime's steady timer when the thread's descriptors cannot be made.
std::unique_ptr<PointerTicker> make_thread_pointer_ticker(const base::Executor& ex);

}  // namespace danvelo::control
