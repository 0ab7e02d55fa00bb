#include "base/memory_release.h"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace danvelo::base {
namespace {

constexpr auto kReleaseDelay = std::chrono::milliseconds(500);

// One thread for the life of the process, waiting for requests; never destroyed, so it cannot
// outlive its state at exit.
struct Releaser {
  std::mutex mutex;
  std::condition_variable wake;
  bool requested = false;

  Releaser() {
    std::thread([this] {
      std::unique_lock lock(mutex);
      for (;;) {
        wake.wait(lock, [this] { return requested; });
        // Requests that come during the delay are served by this release.
        wake.wait_for(lock, kReleaseDelay, [] { return false; });
        requested = false;
        lock.unlock();
        ::malloc_trim(0);
        lock.lock();
      }
    }).detach();
  }
};

}  // namespace

void limit_allocator_arenas() { (void)::mallopt(M_ARENA_MAX, 1); }

void release_free_memory_soon() {
  static Releaser* releaser = new Releaser();
  {
    std::lock_guard lock(releaser->mutex);
    if (releaser->requested) return;
    releaser->requested = true;
  }
  releaser->wake.notify_one();
}

}  // namespace danvelo::base
