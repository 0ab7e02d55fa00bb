#include "input/capture_queue.h"

namespace danvelo::input {

struct CaptureQueueCore {
  explicit CaptureQueueCore(size_t capacity) : ring(capacity) {}
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::vector<InputPayload> ring;
  size_t head = 0;
  size_t count = 0;
  bool in_hand = false;  // received and not yet finished
  bool sender_open = true;
  bool receiver_open = true;
};

CaptureSender::~CaptureSender() {
  std::lock_guard lock(core_->mutex);
  core_->sender_open = false;
  core_->cv.notify_all();
}

SendOutcome CaptureSender::try_send(InputPayload&& payload) {
  std::lock_guard lock(core_->mutex);
  if (!core_->receiver_open) return SendOutcome::Closed;
  if (core_->count == core_->ring.size()) return SendOutcome::Full;
  core_->ring[(core_->head + core_->count) % core_->ring.size()] = std::move(payload);
  ++core_->count;
  core_->cv.notify_one();
  return SendOutcome::Sent;
}

bool CaptureSender::idle() const {
  std::lock_guard lock(core_->mutex);
  return core_->count == 0 && !core_->in_hand;
}

CaptureReceiver::~CaptureReceiver() {
  std::lock_guard lock(core_->mutex);
  core_->receiver_open = false;
}

ReceiveOutcome CaptureReceiver::receive_until(std::chrono::steady_clock::time_point deadline, InputPayload& out) {
  std::unique_lock lock(core_->mutex);
  if (!core_->cv.wait_until(lock, deadline, [&] { return core_->count > 0 || !core_->sender_open; }))
    return ReceiveOutcome::TimedOut;
  if (core_->count == 0) return ReceiveOutcome::Closed;
  out = std::move(core_->ring[core_->head]);
  core_->head = (core_->head + 1) % core_->ring.size();
  --core_->count;
  core_->in_hand = true;
  return ReceiveOutcome::Received;
}

void CaptureReceiver::finished() {
  std::lock_guard lock(core_->mutex);
  core_->in_hand = false;
}

size_t CaptureReceiver::size() const {
  std::lock_guard lock(core_->mutex);
  return core_->count;
}

std::pair<std::unique_ptr<CaptureSender>, std::unique_ptr<CaptureReceiver>> make_capture_queue(size_t capacity) {
  auto core = std::make_shared<CaptureQueueCore>(capacity == 0 ? 1 : capacity);
  return {std::make_unique<CaptureSender>(core), std::make_unique<CaptureReceiver>(core)};
}

}  // namespace danvelo::input
