#pragma once
// The blocking pool for clipboard work (detection, decoding and writing images).
#include "base/async_pool.h"

namespace danvelo::clipboard {

base::BlockingPool& clipboard_pool();

}  // namespace danvelo::clipboard
