#include "main_loop.h"

namespace danvelo::testhost {

void MainLoop::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (exit_code_) return;
    work_.push_back(std::move(work));
  }
  cv_.notify_one();
}

int MainLoop::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [&] { return exit_code_ || !work_.empty(); });
    if (exit_code_) return *exit_code_;
    auto work = std::move(work_.front());
    work_.pop_front();
    lock.unlock();
    work();
    lock.lock();
  }
}

void MainLoop::quit(int code) {
  {
    std::lock_guard lock(mutex_);
    if (!exit_code_) exit_code_ = code;
  }
  cv_.notify_all();
}

bool MainLoop::quitting() const {
  std::lock_guard lock(mutex_);
  return exit_code_.has_value();
}

}  // namespace danvelo::testhost
