#pragma once
// The capture queue: a bounded channel of payloads from the capture thread to the drain thread.
// Sending never waits and never allocates (the ring is allocated once); dropping the sender
// closes the queue for the receiver, dropping the receiver closes it for the sender.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "input/input_event.h"

namespace danvelo::input {

inline constexpr size_t kCaptureQueueCapacity = 4096;

struct CaptureQueueCore;

enum class SendOutcome : uint8_t { Sent, Full, Closed };
enum class ReceiveOutcome : uint8_t { Received, TimedOut, Closed };

class CaptureSender {
 public:
  explicit CaptureSender(std::shared_ptr<CaptureQueueCore> core) : core_(std::move(core)) {}
  ~CaptureSender();
  CaptureSender(const CaptureSender&) = delete;
  CaptureSender& operator=(const CaptureSender&) = delete;
  SendOutcome try_send(InputPayload&& payload);
  // Nothing queued and nothing handed out that the receiver has not finished.
  bool idle() const;

 private:
  std::shared_ptr<CaptureQueueCore> core_;
};

class CaptureReceiver {
 public:
  explicit CaptureReceiver(std::shared_ptr<CaptureQueueCore> core) : core_(std::move(core)) {}
  ~CaptureReceiver();
  CaptureReceiver(const CaptureReceiver&) = delete;
  CaptureReceiver& operator=(const CaptureReceiver&) = delete;
  // Waits until `deadline` at most; queued events are still handed out after the sender closed.
  // An event received stays "in hand" (the sender is not idle) until finished() is called.
  ReceiveOutcome receive_until(std::chrono::steady_clock::time_point deadline, InputPayload& out);
  void finished();
  size_t size() const;

 private:
  std::shared_ptr<CaptureQueueCore> core_;
};

std::pair<std::unique_ptr<CaptureSender>, std::unique_ptr<CaptureReceiver>> make_capture_queue(
    size_t capacity = kCaptureQueueCapacity);

}  // namespace danvelo::input
