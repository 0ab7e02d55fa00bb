#pragma once
// A sim desktop and sim capture backend with fresh capture state for each test, a recording
// sink, and helpers that play the user's hands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "input/capture_service.h"
#include "input/capture_shared.h"
#include "input/sim_fixture.h"
#include "platform/capture.h"
#include "platform/sim/sim_capture.h"

namespace danvelo::input::testing {

struct LockCall {
  LockState locks;
};
struct PointerCall {
  int32_t dx, dy;
};
struct ObserveCall {
  int32_t x, y, dx, dy;
};
struct ErrorCall {
  std::string message;
};
using SinkCall = std::variant<InputPayload, LockCall, PointerCall, ObserveCall, ErrorCall>;

// Records every call; each operation answers with its scripted error when one is set.
class RecordingSink final : public CaptureEventSink {
 public:
  base::Status forward_input_event(InputPayload payload) override {
    if (on_input) on_input();
    return record(std::move(payload), input_error);
  }
  base::Status forward_lock_state(LockState locks) override { return record(LockCall{locks}, lock_error); }
  base::Status forward_pointer_motion(int32_t dx, int32_t dy) override { return record(PointerCall{dx, dy}, pointer_error); }
  base::Status observe_local_pointer(int32_t x, int32_t y, int32_t dx, int32_t dy) override {
    if (on_observe) on_observe();
    return record(ObserveCall{x, y, dx, dy}, observe_error);
  }
  base::Status report_capture_error(std::string message) override {
    if (on_error) on_error();
    return record(ErrorCall{std::move(message)}, {});
  }

  std::vector<SinkCall> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  bool wait_for_count(size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
  }

  std::optional<std::string> input_error, lock_error, pointer_error, observe_error;
  std::function<void()> on_observe, on_error, on_input;  // set before the capture threads run

 private:
  base::Status record(SinkCall call, const std::optional<std::string>& error) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
    if (error) return base::fail(*error);
    return {};
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<SinkCall> calls_;
};

class CaptureTest : public SimDesktopTest {
 protected:
  void SetUp() override {
    SimDesktopTest::SetUp();
    reset_capture_shared_for_test();
    capture_ = platform::sim::install_sim_capture();
    set_capture_startup_timeout_for_test(kCaptureStartupTimeout);
    desk_->with_state([](auto& s) { s.cursor = {100, 200}; });
  }
  void TearDown() override {
    service_.reset();
    platform::reset_capture_backend();
    reset_capture_shared_for_test();
    set_capture_startup_timeout_for_test(kCaptureStartupTimeout);
    SimDesktopTest::TearDown();
  }

  // A service with the recording sink installed, started and hooked.
  void start_with_sink() {
    service_ = new_capture_service();
    ASSERT_TRUE(install_capture_sink(*service_, sink_).has_value());
    auto st = start_capture_service(*service_);
    ASSERT_TRUE(st.has_value()) << st.error();
    ASSERT_TRUE(capture_->wait_hooked());
  }

  template <class Pred>
  static bool eventually(Pred p, std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (p()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return p();
  }

  // Modifier key-ups the sim desktop received, by virtual key.
  std::vector<uint16_t> released_vks() {
    std::vector<uint16_t> out;
    for (const auto& r : injected())
      if (const auto* k = std::get_if<platform::KeyboardInput>(&r); k && (k->flags & platform::kKeyUp)) out.push_back(k->vk);
    return out;
  }

  std::shared_ptr<platform::sim::SimCapture> capture_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<CaptureService> service_;
};

// A physical keystroke as the hook and raw input report it.
inline std::vector<platform::sim::SimCaptureItem> physical_key(uint16_t vk, uint16_t make, bool pressed, bool e0 = false) {
  platform::KeyboardHookEvent hook{pressed ? platform::kWmKeyDown : platform::kWmKeyUp, vk, make,
                                   e0 ? platform::kLlkhfExtended : 0u, 0};
  platform::RawKeyboardReport raw{make, static_cast<uint16_t>((pressed ? 0 : platform::kRiKeyBreak) | (e0 ? platform::kRiKeyE0 : 0)),
                                  vk, 0};
  return {hook, platform::RawInputReport{raw}};
}

}  // namespace danvelo::input::testing
