#include "clipboard/clipboard_pool.h"

namespace danvelo::clipboard {

base::BlockingPool& clipboard_pool() {
  // Lives to the end of the process, so no task outlives its threads.
  static base::BlockingPool* pool = new base::BlockingPool(2);
  return *pool;
}

}  // namespace danvelo::clipboard
