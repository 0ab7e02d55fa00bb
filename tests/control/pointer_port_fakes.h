#pragma once
// A scriptable session (lease, handoff slot, control stream) and injector for the pacer's tests.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "control/control_clock.h"
#include "base/thread.h"
#include "control/pointer_session_port.h"

namespace danvelo::control::testing {

class FakePort final : public PointerSessionPort {
 public:
  explicit FakePort(std::shared_ptr<ManualControlClock> clock, uint8_t controller_platform = 0)
      : clock_(std::move(clock)), lease_(clock_, registry) {
    lease_.offer_controller_platform(controller_platform);
  }

  // Drops whatever lease is held, then acquires `epoch` (and activates it).
  void grant(uint64_t epoch, bool active) {
    NoInjector none;
    ASSERT_TRUE(drop_input_lease(lease_, none));
    ASSERT_TRUE(acquire_input_lease(lease_, epoch));
    if (active) {
      ASSERT_TRUE(activate_input_lease(lease_, epoch));
    }
    // As a handoff request follows every acquisition.
    std::function<void()> wake;
    {
      std::lock_guard lk(mu);
      wake = pacer_wake;
    }
    if (wake) wake();
  }
  bool lease_held() { return registry.snapshot().held; }

  InputLeaseState& lease() override { return lease_; }
  void mark_handoff_failed(std::string_view reason) override {
    std::lock_guard lk(mu);
    closing = true;
    failures.emplace_back(reason);
  }
  bool set_pacer_wake(std::function<void()> wake) override {
    std::lock_guard lk(mu);
    pacer_wake = std::move(wake);
    return wakes_pacer;
  }
  std::optional<PointerHandoffRequest> take_pending_pointer_handoff() override {
    std::lock_guard lk(mu);
    ++handoff_looks;
    auto r = std::move(slot);
    slot.reset();
    return r;
  }
  // Posts a request and gives the receiving end of its reply.
  base::OneShotReceiver<TextResult> post(uint8_t edge, double position, uint64_t epoch, PointerHandoffMode mode) {
    auto [tx, rx] = base::one_shot<TextResult>();
    std::function<void()> wake;
    {
      std::lock_guard lk(mu);
      slot.emplace(PointerHandoffRequest{edge, position, epoch, std::move(tx), mode});
      wake = pacer_wake;
    }
    if (wake) wake();
    return std::move(rx);
  }
  uint8_t peer_runtime_platform() override {
    std::lock_guard lk(mu);
    return peer_platform;
  }
  bool input_applied_ack_agreed() override {
    std::lock_guard lk(mu);
    return ack_agreed;
  }
  base::Task<TextResult> queue_return_edge(uint64_t epoch, sharing::EdgeDirection edge, uint32_t position) override {
    std::lock_guard lk(mu);
    return_edges.push_back({epoch, static_cast<uint8_t>(edge), position});
    if (queue_error) co_return std::unexpected(*queue_error);
    co_return TextResult{};
  }
  base::Task<TextResult> queue_pointer_applied_ack(uint64_t sequence) override {
    std::lock_guard lk(mu);
    acks.push_back(sequence);
    co_return TextResult{};
  }

  template <class F>
  auto locked(F f) {
    std::lock_guard lk(mu);
    return f(*this);
  }

  struct ReturnEdge {
    uint64_t epoch;
    uint8_t edge;
    uint32_t position;
    bool operator==(const ReturnEdge&) const = default;
  };

  InputLeaseRegistry registry;
  std::mutex mu;
  uint8_t peer_platform = 0;
  bool ack_agreed = true;
  bool closing = false;
  std::vector<std::string> failures;
  std::optional<std::string> queue_error;
  std::optional<PointerHandoffRequest> slot;
  bool wakes_pacer = true;               // false: a port that cannot wake the pacer
  std::function<void()> pacer_wake;
  uint64_t handoff_looks = 0;             // times the pacer looked for a request
  std::vector<ReturnEdge> return_edges;
  std::vector<uint64_t> acks;

 private:
  struct NoInjector final : input::Injector {
    input::InputResult<> inject_input(const input::InputPayload&) override { return {}; }
  };
  std::shared_ptr<ManualControlClock> clock_;
  InputLeaseState lease_;
};

// Records each motion with the thread's injection platform and name; can fail, or hold the
// caller until released.
class FakeInjector final : public input::Injector {
 public:
  input::InputResult<> inject_input(const input::InputPayload& payload) override {
    std::unique_lock lk(mu);
    ++calls;
    cv.notify_all();
    cv.wait(lk, [&] { return !blocked; });
    bool is_move = std::holds_alternative<input::PointerMove>(payload);
    if (is_move ? fail : fail_others) return input::input_fail(input::InputError::partial(0, 1));
    if (const auto* m = std::get_if<input::PointerMove>(&payload)) {
      dx += m->dx;
      dy += m->dy;
      moves.push_back({m->dx, m->dy});
      platforms.push_back(input::injection_peer_platform());
      thread_name = base::current_thread_name();
    }
    return {};
  }
  void block() {
    std::lock_guard lk(mu);
    blocked = true;
  }
  void unblock() {
    {
      std::lock_guard lk(mu);
      blocked = false;
    }
    cv.notify_all();
  }
  template <class F>
  auto locked(F f) {
    std::lock_guard lk(mu);
    return f(*this);
  }

  std::mutex mu;
  std::condition_variable cv;
  bool blocked = false;
  bool fail = false;         // pointer moves
  bool fail_others = false;  // keys, buttons, wheel
  uint64_t calls = 0;
  int64_t dx = 0, dy = 0;
  std::vector<std::pair<int32_t, int32_t>> moves;
  std::vector<uint8_t> platforms;
  std::string thread_name;
};

}  // namespace danvelo::control::testing
