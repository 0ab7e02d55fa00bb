#pragma once
// The two ends of the capture queue: push_capture_event on the capture thread (never waits;
// remote pointer motion goes straight to the sink) and the drain thread that routes each
// queued event to the sink, back into the local system (loopback) or to edge observation.
#include <atomic>
#include <cstdint>
#include <memory>

#include "input/capture_queue.h"
#include "input/capture_shared.h"
#include "input/input_event.h"

namespace danvelo::input {

// Events closer together than this with the same key and pressed state are one event.
inline constexpr std::chrono::nanoseconds kKeyDuplicateWindow{9'999'999};
// While loopback is on, the drain wakes at least this often to notice its end; otherwise it
// sleeps until an event is queued or the queue closes.
inline constexpr std::chrono::milliseconds kDrainWake{20};

void push_capture_event(InputPayload payload);

struct DrainCounters {
  std::shared_ptr<std::atomic<uint64_t>> captured;
  std::shared_ptr<std::atomic<uint64_t>> injected;
  std::shared_ptr<std::atomic<uint64_t>> forwarded;
};

// Tests: a drain runs, is not busy and its queue is empty, so that a remote-control event pushed
// now is handled on the pushing thread.
bool capture_drain_waiting_for_test();

// Runs until the queue is closed.
void input_drain_thread_main(std::shared_ptr<CaptureReceiver> receiver, DrainCounters counters,
                             std::shared_ptr<LastErrorCell> last_error, std::shared_ptr<SinkCell> sink);

}  // namespace danvelo::input
