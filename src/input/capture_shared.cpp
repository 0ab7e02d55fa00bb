#include "input/capture_shared.h"

#include "input/capture_emergency.h"
#include "input/injector.h"
#include "input/key_mapping.h"
#include "platform/capture.h"
#include "platform/desktop.h"

namespace danvelo::input {

bool SinkCell::store(std::shared_ptr<CaptureEventSink> sink) {
  if (poisoned()) return false;
  std::lock_guard lock(mutex_);
  CaptureEventSink* raw = sink.get();
  if (sink) kept_.push_back(std::move(sink));
  current_.store(raw, std::memory_order_release);
  return true;
}

void SinkCell::reset_for_test() {
  std::lock_guard lock(mutex_);
  current_.store(nullptr);
  kept_.clear();
  poisoned_.store(false);
}

SendOutcome SenderSlot::try_send(InputPayload&& payload) {
  std::shared_lock lock(mutex_);
  if (poisoned_.load(std::memory_order_acquire) || !sender_) return SendOutcome::Closed;
  return sender_->try_send(std::move(payload));
}

bool SenderSlot::idle() {
  std::shared_lock lock(mutex_);
  return !poisoned_.load(std::memory_order_acquire) && sender_ && sender_->idle();
}

bool SenderSlot::store(std::unique_ptr<CaptureSender> sender) {
  std::unique_lock lock(mutex_);
  if (poisoned_.load(std::memory_order_acquire)) {
    lock.unlock();
    sender.reset();
    return false;
  }
  std::unique_ptr<CaptureSender> old = std::exchange(sender_, std::move(sender));
  lock.unlock();
  return true;
}

void SenderSlot::drop() {
  std::unique_lock lock(mutex_);
  if (poisoned_.load(std::memory_order_acquire)) return;
  std::unique_ptr<CaptureSender> old = std::move(sender_);
  lock.unlock();
}

CaptureHookShared& capture_shared() {
  static CaptureHookShared* shared = new CaptureHookShared();
  return *shared;
}

void free_cursor() {
  platform::desktop()->cursor->clip_cursor(std::nullopt);
  platform::capture_backend()->confinement_changed(std::nullopt);
}

bool confine_cursor_at_current() {
  auto desk = platform::desktop();
  auto pos = desk->cursor->cursor_pos();
  if (!pos) return false;
  platform::PixelRect rect{pos->x, pos->y, pos->x + 1, pos->y + 1};
  desk->cursor->clip_cursor(rect);
  platform::capture_backend()->confinement_changed(rect);
  return true;
}

void update_suppression() {
  CaptureHookShared& s = capture_shared();
  bool next = s.loopback_active.load() || s.remote_control_active.load();
  bool previous = s.suppression_active.exchange(next);
  if (previous == next) return;
  for (uint16_t usage : {kUsageCapsLock, kUsageNumLock, kUsageScrollLock}) track_lock_key_press(HidKey{7, usage}, false);
  platform::capture_backend()->suppression_changed(next);
}

void stop_capture_modes() {
  CaptureHookShared& s = capture_shared();
  s.loopback_active.store(false);
  s.remote_control_active.store(false);
  free_cursor();
  release_modifier_keys();
  update_suppression();
}

void reset_capture_shared_state() {
  CaptureHookShared& s = capture_shared();
  stop_capture_modes();
  s.raw_input_active.store(false);
  s.event_sender.drop();
}

void stop_capture_modes_with_error(const std::string& message, LastErrorCell& last_error) {
  stop_capture_modes();
  set_capture_last_error(last_error, message);
}

void set_capture_last_error(LastErrorCell& last_error, const std::string& message) {
  auto guard = last_error.lock();
  if (!guard) return;
  **guard = message;
}

void reset_capture_shared_for_test() {
  CaptureHookShared& s = capture_shared();
  s.event_sender.clear_poison_for_test();
  s.event_sender.drop();
  s.sink.reset_for_test();
  s.escape_detector.clear_poison();
  *s.escape_detector.lock_ignoring_poison() = EscapeDetector{};
  s.remote_generation.store(0);
  s.dropped_events.store(0);
  s.emergency_releases.store(0);
  for (auto* c : {&s.key_counts.kbd_hook, &s.key_counts.raw_key, &s.key_counts.drain_key, &s.key_counts.drain_key_dedup_dropped})
    c->store(0);
  s.suppression_active.store(false);
  s.loopback_active.store(false);
  s.remote_control_active.store(false);
  s.raw_input_active.store(false);
}

}  // namespace danvelo::input
