#include "clipboard/spaced_writer.h"

#include <utility>

#include "base/thread.h"

namespace danvelo::clipboard {

SpacedWriter::SpacedWriter(std::function<void()> write, std::chrono::milliseconds spacing)
    : write_(std::move(write)), spacing_(spacing) {
  thread_ = base::spawn_named("clipboard-store", [this] { run(); });
}

SpacedWriter::~SpacedWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void SpacedWriter::request() {
  {
    std::lock_guard lock(mutex_);
    requested_ = true;
  }
  changed_.notify_all();
}

void SpacedWriter::flush() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return (!requested_ && !writing_) || stopping_; });
}

void SpacedWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return requested_ || stopping_; });
    if (!requested_) return;
    requested_ = false;
    writing_ = true;
    lock.unlock();
    write_();
    writes_.fetch_add(1);
    lock.lock();
    writing_ = false;
    changed_.notify_all();
    // The next write waits out the spacing, unless the program ends: then it goes at once.
    changed_.wait_for(lock, spacing_, [this] { return stopping_; });
  }
}

}  // namespace danvelo::clipboard
