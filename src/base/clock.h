#pragma once
// Clocks: monotonic instants and Unix time, with a manual clock for tests.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace danvelo::base {

using MonoClock = std::chrono::steady_clock;
using Instant = MonoClock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;            // monotonic
  virtual int64_t unix_micros() const = 0;    // wall clock; negative before 1970
  uint64_t unix_millis() const {
    int64_t us = unix_micros();
    return us < 0 ? 0 : static_cast<uint64_t>(us / 1000);
  }
};

class SystemClock final : public Clock {
 public:
  Instant now() const override { return MonoClock::now(); }
  int64_t unix_micros() const override {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
};

// Moves only when told to. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t unix_micros_start = 1'700'000'000'000'000) : unix_us_(unix_micros_start) {}
  Instant now() const override { return Instant(std::chrono::nanoseconds(mono_ns_.load())); }
  int64_t unix_micros() const override { return unix_us_.load(); }
  template <class Rep, class Period>
  void advance(std::chrono::duration<Rep, Period> d) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    mono_ns_ += ns;
    unix_us_ += ns / 1000;
  }
  void set_unix_micros(int64_t us) { unix_us_ = us; }

 private:
  std::atomic<int64_t> mono_ns_{1'000'000'000};
  std::atomic<int64_t> unix_us_;
};

// The process-wide system clock.
const Clock& system_clock();

}  // namespace danvelo::base
