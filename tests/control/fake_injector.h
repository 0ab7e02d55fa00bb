#pragma once
// A recording injector: every payload with the thread's peer platform at the time, and a switch
// that makes injections fail.
#include <mutex>
#include <vector>

#include "input/injector.h"

namespace danvelo::control::testing {

class RecordingInjector final : public input::Injector {
 public:
  struct Call {
    input::InputPayload payload;
    uint8_t platform = 0;
    bool operator==(const Call&) const = default;
  };

  input::InputResult<> inject_input(const input::InputPayload& payload) override {
    std::lock_guard lk(mu_);
    if (failing_) return input::input_fail(input::InputError::partial(0, 1));
    calls_.push_back({payload, input::injection_peer_platform()});
    return {};
  }

  void set_failing(bool failing) {
    std::lock_guard lk(mu_);
    failing_ = failing;
  }
  std::vector<Call> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<input::InputPayload> payloads() {
    std::lock_guard lk(mu_);
    std::vector<input::InputPayload> out;
    for (const auto& c : calls_) out.push_back(c.payload);
    return out;
  }
  void clear() {
    std::lock_guard lk(mu_);
    calls_.clear();
  }

 private:
  std::mutex mu_;
  bool failing_ = false;
  std::vector<Call> calls_;
};

}  // namespace danvelo::control::testing
