#pragma once
// The CLIPBOARD selection on X11, on a thread of its own with its own connection. The sequence
// number counts XFixes owner changes of CLIPBOARD; our own writes raise it before they return.
// Reads ask for TARGETS, then UTF8_STRING or image/png (about 1 s without progress ends a read);
// while we own CLIPBOARD we serve TARGETS, UTF8_STRING and image/png. Large transfers use INCR
// in both directions.
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clipboard.h"

namespace danvelo::platform::x11 {

class X11Clipboard final : public Clipboard {
 public:
  // Opens `display_name` (empty: $DISPLAY); needs XFixes.
  static base::Result<std::shared_ptr<X11Clipboard>> open(const std::string& display_name);
  ~X11Clipboard() override;
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  uint64_t sequence_number() override;
  base::Result<std::string> read_text() override;
  base::Result<RgbaImage> read_image() override;
  base::Status write_text(std::string_view text) override;
  base::Status write_image(const RgbaImage& image) override;

  // Bytes above which a transfer goes in INCR pieces of this size.
  static constexpr size_t kIncrChunk = 256 * 1024;

  struct State;

 private:
  explicit X11Clipboard(std::unique_ptr<State> state);
  // Runs `job` on the clipboard thread and waits for it.
  void call(std::function<void()> job);
  void run();

  std::unique_ptr<State> state_;
  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace danvelo::platform::x11
