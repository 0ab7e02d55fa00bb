#pragma once
// Work posted to the GTK main thread from any thread: one mutex-guarded queue drained by a
// single idle source, a bounded batch per dispatch so the loop stays responsive.
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace danvelo::shell {

class MainQueue {
 public:
  static constexpr size_t kBatch = 64;

  // The process-wide queue; it lives until the process ends.
  static MainQueue& instance();

  void post(std::function<void()> task);
  size_t pending() const;

 private:
  MainQueue() = default;
  static int drain(void* self);

  mutable std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool scheduled_ = false;
};

// Runs `task` on the main thread: at once when called there, else through the queue.
void run_on_main(std::function<void()> task);

}  // namespace danvelo::shell
