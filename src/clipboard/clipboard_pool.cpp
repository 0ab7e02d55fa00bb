#include "clipboard/clipboard_pool.h"

#include <sys/resource.h>
#include <unistd.h>

namespace danvelo::clipboard {

base::BlockingPool& clipboard_pool() {
  // Lives to the end of the process, so no task outlives its threads.
  static base::BlockingPool* pool = new base::BlockingPool(2);
  return *pool;
}

base::BlockingPool& image_pool() {
  static base::BlockingPool* pool = new base::BlockingPool(2);
  return *pool;
}

void lower_current_thread_priority() {
  thread_local bool lowered = false;
  if (lowered) return;
  lowered = true;
  // Linux keeps a nice value per thread; a refusal leaves the thread as it was.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
}

}  // namespace danvelo::clipboard
