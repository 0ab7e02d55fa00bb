#pragma once
// The watcher on its product wake-ups (clipboard_wakeups) with one fake peer that records what it is
// sent, running on a runtime of its own until stop().
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/async_pool.h"
#include "clipboard/detection.h"
#include "clipboard/watcher.h"
#include "platform/clipboard.h"

// GCC 12 misreads the coroutine frame's own allocator as a mismatch once a coroutine is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace danvelo::clipboard::watch_testing {

class WatchHarness {
 public:
  ~WatchHarness() { stop(); }

  // The board may be replaced while the watcher runs (set_board).
  void start(std::shared_ptr<platform::Clipboard> board, std::chrono::nanoseconds period) {
    set_board(std::move(board));
    WatcherHooks hooks;
    hooks.service_stopped = [this] { return stopped_.load(); };
    hooks.snapshot = [this] {
      std::vector<ClipboardPeer> peers;
      ClipboardPeer peer;
      peer.connection = session_;
      peer.send_text = [this](std::string text) -> base::Task<void> {
        record(texts_, std::move(text));
        co_return;
      };
      peers.push_back(std::move(peer));
      return peers;
    };
    hooks.next_tick = clipboard_wakeups(rt_.executor(), [this] { return current_board(); }, period);
    hooks.poll = [this]() -> base::Task<LocalClipboardChange> {
      auto current = current_board();
      auto job = [current] { return poll_local_clipboard(*current); };
      auto task = pool_.run(std::move(job));
      auto change = co_await std::move(task);
      co_return change;
    };
    hooks.send_image = [this](std::shared_ptr<net::quic::Connection>, std::vector<uint8_t> png, uint32_t, uint32_t,
                              std::function<void()>) { record(images_, std::move(png)); };
    hooks.pace = spaced_looks(rt_.executor(), stop_);
    runner_ = std::thread([this, hooks = std::move(hooks)]() mutable { rt_.block_on(clipboard_watcher(std::move(hooks))); });
  }

  void stop() {
    if (!runner_.joinable()) return;
    stopped_ = true;
    stop_.request();
    wake_clipboard_watchers();  // an event-driven watcher sleeps until woken
    runner_.join();
  }

  void set_board(std::shared_ptr<platform::Clipboard> board) {
    std::lock_guard lock(mutex_);
    board_ = std::move(board);
  }

  // Waits (up to 30 s, for a busy machine) until the peer was sent `text`.
  bool got_text(const std::string& text) { return wait_for(texts_, text); }
  bool got_image(const std::vector<uint8_t>& png) { return wait_for(images_, png); }
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  std::shared_ptr<platform::Clipboard> current_board() {
    std::lock_guard lock(mutex_);
    return board_;
  }
  template <class T>
  void record(std::vector<T>& into, T value) {
    {
      std::lock_guard lock(mutex_);
      into.push_back(std::move(value));
    }
    changed_.notify_all();
  }
  template <class T>
  bool wait_for(std::vector<T>& in, const T& value) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return std::find(in.begin(), in.end(), value) != in.end(); });
  }

  base::Runtime rt_{1};
  base::BlockingPool pool_{1};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<platform::Clipboard> board_;
  std::vector<std::string> texts_;
  std::vector<std::vector<uint8_t>> images_;
  // The fake peer's one session: only its identity counts, nothing is sent over it.
  std::shared_ptr<net::quic::Connection> session_{std::make_shared<int>(0), nullptr};
  std::atomic<bool> stopped_{false};
  base::StopFlag stop_;
  std::thread runner_;
};

}  // namespace danvelo::clipboard::watch_testing
