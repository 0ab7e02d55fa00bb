#pragma once
// An in-memory capture backend for tests. Tests play the user's hands by queueing hook events
// and raw-input reports to the live capture loop, script its failures, and read what passed
// the hooks (what other applications would have seen), the suppression and the confinement.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/capture.h"

namespace danvelo::platform::sim {

struct SimCaptureFaults {
  std::optional<std::string> create_window;
  std::optional<std::string> register_devices;
  std::optional<std::string> unregister_devices;
  std::optional<std::string> keyboard_hook;
  std::optional<std::string> mouse_hook;
  std::optional<std::string> post_quit;
  bool hold_setup = false;  // create_raw_input_window waits until release_setup()
};

// One item a loop works through, in order.
struct SimLoopFailure {
  std::string error;
};
struct SimRawReadFailure {
  std::string error;
};
struct SimThrow {};
// The backend fails to withhold input (a competing grab, say).
struct SimSuppressionFailure {
  std::string error;
};
using SimCaptureItem = std::variant<KeyboardHookEvent, MouseHookEvent, RawInputReport, SimLoopFailure, SimRawReadFailure,
                                    SimThrow, SimSuppressionFailure>;

using SimPassed = std::variant<KeyboardHookEvent, MouseHookEvent>;

class SimCaptureLoop;

class SimCapture final : public CaptureBackend, public std::enable_shared_from_this<SimCapture> {
 public:
  uint32_t current_thread_id() override;
  std::unique_ptr<CaptureLoop> create_loop() override;
  base::Status post_quit(uint32_t thread_id) override;
  void suppression_changed(bool suppressed) override;
  void confinement_changed(std::optional<PixelRect> rect) override;

  // Test side.
  template <class F>
  auto with_faults(F&& f) {
    std::lock_guard lock(mutex_);
    return f(faults_);
  }
  void release_setup();
  // Queues items to the newest live loop; false when there is none.
  bool send(SimCaptureItem item);
  bool send_all(const std::vector<SimCaptureItem>& items);
  // Waits until the newest loop has handled everything queued and waits for more.
  bool wait_idle(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
  // Waits until a live loop has both hooks installed.
  bool wait_hooked(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
  std::vector<SimPassed> passed();
  void clear_passed();
  bool suppressed();
  std::optional<PixelRect> confinement();
  uint64_t swallowed();
  size_t live_loops();
  uint32_t last_loop_thread_id();

 private:
  friend class SimCaptureLoop;
  struct LoopState {
    uint32_t thread_id = 0;
    std::vector<SimCaptureItem> items;
    size_t next = 0;
    bool quit = false;
    bool waiting = false;
    bool keyboard_hooked = false;
    bool mouse_hooked = false;
    CaptureHooks* keyboard = nullptr;
    CaptureHooks* mouse = nullptr;
    std::map<uint64_t, base::Result<RawInputReport>> reports;
    uint64_t next_report = 1;
  };

  std::mutex mutex_;
  std::condition_variable cv_;
  SimCaptureFaults faults_;
  bool setup_released_ = false;
  std::map<std::thread::id, uint32_t> thread_ids_;
  uint32_t next_thread_id_ = 7001;
  std::map<uint32_t, std::shared_ptr<LoopState>> loops_;
  std::shared_ptr<LoopState> newest_;
  uint32_t newest_id_ = 0;
  std::vector<SimPassed> passed_;
  uint64_t swallowed_ = 0;
  bool suppressed_ = false;
  std::optional<PixelRect> confinement_;
  uint64_t next_hook_ = 0x10001;
};

// Installs a fresh sim capture backend as the process-wide one and returns it.
std::shared_ptr<SimCapture> install_sim_capture();

}  // namespace danvelo::platform::sim
