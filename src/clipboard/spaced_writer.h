#pragma once
// A state file kept up to date from a thread of its own: each request is answered by one write of
// the newest state, at most one write per spacing; requests meanwhile are folded into the next.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace danvelo::clipboard {

class SpacedWriter {
 public:
  // `write` renders and writes the state as it is when it runs.
  SpacedWriter(std::function<void()> write, std::chrono::milliseconds spacing);
  // Writes what was requested and not written yet.
  ~SpacedWriter();
  SpacedWriter(const SpacedWriter&) = delete;
  SpacedWriter& operator=(const SpacedWriter&) = delete;

  // Returns at once.
  void request();
  // Returns once what was requested so far has been written.
  void flush();
  size_t writes() const { return writes_.load(); }

 private:
  void run();

  std::function<void()> write_;
  std::chrono::milliseconds spacing_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool requested_ = false;
  bool writing_ = false;
  bool stopping_ = false;
  std::atomic<size_t> writes_{0};
  std::thread thread_;
};

}  // namespace danvelo::clipboard
