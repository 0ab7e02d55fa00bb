#pragma once
// The capture service (managed state "capture"): starts and stops the capture and drain
// threads, switches local loopback and remote control, and reports its status. Its state lock
// comes first; after it at most one of last_error, the sink slots, the sender slot and the
// Escape detector. The capture and drain threads never take the state lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/poisonable_mutex.h"
#include "base/result.h"
#include "input/capture_shared.h"
#include "input/capture_sink.h"

namespace danvelo::input {

inline constexpr std::chrono::milliseconds kCaptureStartupTimeout{5000};

struct CaptureStatus {
  bool supported = true;
  bool running = false;
  bool raw_input_active = false;
  bool loopback_active = false;
  bool remote_control_active = false;
  bool suppression_active = false;
  uint64_t captured_events = 0;
  uint64_t injected_events = 0;
  uint64_t forwarded_events = 0;
  uint64_t raw_input_batches = 0;
  uint64_t dropped_events = 0;
  uint64_t emergency_releases = 0;
  std::optional<uint64_t> started_at_millis;
  std::optional<std::string> last_error;
  std::string emergency_hotkey = "Esc \u00d7 3";
  bool operator==(const CaptureStatus&) const = default;
};

base::json::Value capture_status_json(const CaptureStatus& status);

// A joinable thread that tells whether it has ended and whether it ended by an exception.
struct CaptureThread {
  struct Exit {
    std::atomic<bool> ended{false};
    std::atomic<bool> panicked{false};
  };
  std::thread thread;
  std::shared_ptr<Exit> exit;
  bool ended() const { return exit->ended.load(); }
  // Joins; false when the thread ended by an exception.
  bool join();
};

struct CaptureServiceState {
  std::optional<uint64_t> started_at_millis;
  std::optional<uint32_t> hook_thread_id;
  std::optional<CaptureThread> hook_thread;
  std::optional<CaptureThread> drain_thread;
};

class CaptureService {
 public:
  CaptureService();
  ~CaptureService();  // stops the threads
  CaptureService(const CaptureService&) = delete;
  CaptureService& operator=(const CaptureService&) = delete;

  base::PoisonableMutex<CaptureServiceState> state;
  std::shared_ptr<std::atomic<uint64_t>> captured_events;
  std::shared_ptr<std::atomic<uint64_t>> injected_events;
  std::shared_ptr<std::atomic<uint64_t>> forwarded_events;
  std::shared_ptr<std::atomic<uint64_t>> raw_input_batches;
  std::shared_ptr<LastErrorCell> last_error;
  std::shared_ptr<SinkCell> sink;  // the drain thread's view of the sink
};

std::shared_ptr<CaptureService> new_capture_service();
base::Status install_capture_sink(CaptureService& service, std::shared_ptr<CaptureEventSink> sink);
base::Result<CaptureStatus> start_capture_service(CaptureService& service);
base::Result<CaptureStatus> stop_capture_service(CaptureService& service);
CaptureStatus capture_status_snapshot(CaptureService& service);
base::Result<CaptureStatus> set_local_loopback(CaptureService& service, bool enabled);
base::Result<CaptureStatus> set_remote_control_capture(CaptureService& service, bool enabled);
// No preconditions and no locks; they work whether or not the service runs.
void capture_force_enable_remote_control();
void capture_force_disable_remote_control();
CaptureStatus build_capture_status(CaptureService& service, const CaptureServiceState& state);

// Test hook: how long start waits for the capture thread's report.
void set_capture_startup_timeout_for_test(std::chrono::milliseconds timeout);

}  // namespace danvelo::input
