#pragma once
// The test host's front-end thread: runs posted work in order until asked to quit. Synchronous
// commands and event delivery happen here, as they do on the desktop shell's main thread.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace danvelo::testhost {

class MainLoop {
 public:
  // From any thread. Work posted after quit is dropped.
  void post(std::function<void()> work);
  // Runs until quit; returns the exit code.
  int run();
  // From any thread; the first code wins.
  void quit(int code);
  bool quitting() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
  std::optional<int> exit_code_;
};

}  // namespace danvelo::testhost
