#pragma once
// The CLIPBOARD selection on X11, on a thread of its own with its own connection. The sequence
// number counts XFixes owner changes of CLIPBOARD; our own writes raise it before they return,
// and each change by another client is reported to the change listener at once. Reads ask for
// TARGETS, then UTF8_STRING or image/png (about 1 s without progress ends a read); while we own
// CLIPBOARD we serve TARGETS, UTF8_STRING and image/png. Images stay PNG files both ways: what
// the owner gave is read unchanged and a written PNG is served as it is. Large transfers use INCR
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
  bool set_change_listener(std::function<void()> on_change) override;
  bool keeps_png() const override { return true; }
  base::Result<std::vector<uint8_t>> read_png() override;
  base::Status write_png(std::span<const uint8_t> png, const RgbaImage& pixels) override;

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
