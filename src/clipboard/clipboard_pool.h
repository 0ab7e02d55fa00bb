#pragma once
// The blocking pools for clipboard work: detection, and (apart, at low priority) decoding and
// writing peers' images, so a costly image never holds up input or detection; and the thread that
// writes peers' texts, so the runtime never waits for the clipboard.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/async_pool.h"

namespace danvelo::clipboard {

base::BlockingPool& clipboard_pool();
base::BlockingPool& image_pool();

// Texts handed in from any thread, applied one after another on a thread of its own, in the order
// their senders first had one waiting; of a sender's texts not applied yet only the newest stays,
// applied twice when it came again right after itself (a sender insists so).
class LatestTextQueue {
 public:
  using Apply = std::function<void(const std::string& sender, const std::string& text)>;
  explicit LatestTextQueue(Apply apply);
  ~LatestTextQueue();
  LatestTextQueue(const LatestTextQueue&) = delete;
  LatestTextQueue& operator=(const LatestTextQueue&) = delete;

  // Returns at once.
  void post(const std::string& sender, std::string text);
  // Returns once every text handed in so far has been applied or replaced.
  void wait_idle();

 private:
  void run();

  Apply apply_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> order_;
  struct Waiting {
    std::string text;
    int times = 0;
  };
  std::unordered_map<std::string, Waiting> waiting_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace danvelo::clipboard
