#include "clipboard/clipboard_pool.h"

#include <utility>

#include "base/thread.h"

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

}  // namespace danvelo::clipboard

namespace danvelo::clipboard {

LatestTextQueue::LatestTextQueue(Apply apply) : apply_(std::move(apply)) {
  thread_ = base::spawn_named("clipboard-text", [this] { run(); });
}

LatestTextQueue::~LatestTextQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void LatestTextQueue::post(const std::string& sender, std::string text) {
  {
    std::lock_guard lock(mutex_);
    auto [it, fresh] = waiting_.try_emplace(sender);
    auto& waiting = it->second;
    waiting.times = !fresh && waiting.text == text ? 2 : 1;
    waiting.text = std::move(text);
    if (fresh) order_.push_back(sender);
  }
  changed_.notify_all();
}

void LatestTextQueue::wait_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return order_.empty() && !busy_; });
}

void LatestTextQueue::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !order_.empty(); });
    if (order_.empty()) return;
    std::string sender = std::move(order_.front());
    order_.pop_front();
    auto node = waiting_.extract(sender);
    busy_ = true;
    lock.unlock();
    for (int i = 0; i < node.mapped().times; ++i) apply_(sender, node.mapped().text);
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace danvelo::clipboard
