#pragma once
// The process-wide state the hook procedures, the raw-input reader, the drain thread and the
// capture service share without taking the service's lock: the capture queue's sending end,
// the capture thread's view of the sink, the Escape detector, the mode flags and counters.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/async_sync.h"
#include "base/clock.h"
#include "base/poisonable_mutex.h"
#include "input/capture_queue.h"
#include "input/capture_sink.h"

namespace danvelo::input {

// A slot holding the current sink. Readers never lock: every sink ever stored stays alive as
// long as the slot (a sink is installed once per service), so the raw pointer a reader got
// stays valid. A poisoned slot reads as empty.
class SinkCell {
 public:
  // Replaces the sink; false (nothing stored) when the slot is poisoned.
  bool store(std::shared_ptr<CaptureEventSink> sink);
  CaptureEventSink* get() const {
    if (poisoned_.load(std::memory_order_acquire)) return nullptr;
    return current_.load(std::memory_order_acquire);
  }
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void poison_for_test() { poisoned_.store(true, std::memory_order_release); }
  // Forgets every sink; only while no thread reads the slot.
  void reset_for_test();

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<CaptureEventSink>> kept_;
  std::atomic<CaptureEventSink*> current_{nullptr};
  std::atomic<bool> poisoned_{false};
};

// The sending end of the capture queue behind a reader-writer lock.
class SenderSlot {
 public:
  // Sends under the read lock; Closed when the slot is empty or poisoned.
  SendOutcome try_send(InputPayload&& payload);
  // The queue holds nothing and its receiver has finished what it took; false when empty or poisoned.
  bool idle();
  // Replaces the sender; false (the new one is dropped) when poisoned.
  bool store(std::unique_ptr<CaptureSender> sender);
  // Takes the sender out and drops it (closing the queue); nothing happens when poisoned.
  void drop();
  void poison_for_test() { poisoned_.store(true, std::memory_order_release); }
  void clear_poison_for_test() { poisoned_.store(false, std::memory_order_release); }

 private:
  std::shared_mutex mutex_;
  std::unique_ptr<CaptureSender> sender_;
  std::atomic<bool> poisoned_{false};
};

struct EscapeDetector {
  std::optional<base::Instant> last_press;
  bool escape_held = false;
  uint8_t count = 0;
  // The held press fired the release: its other reports (the second path, repeats) are dropped too.
  bool held_press_fired = false;
};

struct CaptureHookShared {
  SenderSlot event_sender;
  SinkCell sink;
  base::PoisonableMutex<EscapeDetector> escape_detector;
  std::atomic<uint64_t> remote_generation{0};
  std::atomic<uint64_t> dropped_events{0};
  std::atomic<uint64_t> emergency_releases{0};
  // Keystrokes counted on their way (none is logged there: a log write would delay it); the drain
  // writes them as one line when it ends. Pressed and released together; which key never.
  struct KeyCounts {
    std::atomic<uint64_t> kbd_hook{0}, raw_key{0}, drain_key{0}, drain_key_dedup_dropped{0};
  } key_counts;
  std::atomic<bool> suppression_active{false};
  std::atomic<bool> loopback_active{false};
  // Wakes its watchers (the sharing watchdog) whenever it changes, whoever changes it.
  base::WatchedFlag remote_control_active;
  std::atomic<bool> raw_input_active{false};
};

// Created on first use, never dropped.
CaptureHookShared& capture_shared();

using LastErrorCell = base::PoisonableMutex<std::optional<std::string>>;

// suppression_active = loopback_active || remote_control_active; on a change the held bits of
// the lock-key tracker are cleared and the backend is told.
void update_suppression();
// Both modes off, cursor freed, modifiers released, suppression updated.
void stop_capture_modes();
// stop_capture_modes, then raw input inactive and the queue's sending end dropped.
void reset_capture_shared_state();
// stop_capture_modes, then the last error.
void stop_capture_modes_with_error(const std::string& message, LastErrorCell& last_error);
// Replaces the stored text; dropped when the lock is poisoned.
void set_capture_last_error(LastErrorCell& last_error, const std::string& message);

// Removes the cursor confinement.
void free_cursor();
// Confines the cursor to the one-pixel rectangle at its position; false when it cannot be read.
bool confine_cursor_at_current();

// Test hook: flags, counters, detector, sink and sender back to their first state.
void reset_capture_shared_for_test();

}  // namespace danvelo::input
