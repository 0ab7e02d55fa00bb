#pragma once
// The blocking pools for clipboard work: detection, and (apart, at low priority) decoding and
// writing peers' images, so a costly image never holds up input or detection.
#include "base/async_pool.h"

namespace danvelo::clipboard {

base::BlockingPool& clipboard_pool();
base::BlockingPool& image_pool();
// Gives the calling thread the lowest scheduling share (nice 19), once per thread.
void lower_current_thread_priority();

}  // namespace danvelo::clipboard
