#include "shell/main_queue.h"

#include <glib.h>

#include "base/thread.h"

namespace danvelo::shell {

MainQueue& MainQueue::instance() {
  static MainQueue* queue = new MainQueue();  // never destroyed: idle sources may still name it
  return *queue;
}

void MainQueue::post(std::function<void()> task) {
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    if (!scheduled_) scheduled_ = schedule = true;
  }
  if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, reinterpret_cast<GSourceFunc>(&MainQueue::drain), this, nullptr);
}

size_t MainQueue::pending() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

int MainQueue::drain(void* self) {
  auto* q = static_cast<MainQueue*>(self);
  for (size_t i = 0; i < kBatch; ++i) {
    std::function<void()> task;
    {
      std::lock_guard lock(q->mutex_);
      if (q->tasks_.empty()) {
        q->scheduled_ = false;
        return G_SOURCE_REMOVE;
      }
      task = std::move(q->tasks_.front());
      q->tasks_.pop_front();
    }
    task();
  }
  std::lock_guard lock(q->mutex_);
  if (q->tasks_.empty()) {
    q->scheduled_ = false;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void run_on_main(std::function<void()> task) {
  if (base::is_main_thread()) {
    task();
    return;
  }
  MainQueue::instance().post(std::move(task));
}

}  // namespace danvelo::shell
