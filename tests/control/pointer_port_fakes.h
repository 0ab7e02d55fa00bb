#pragma once
// A scriptable session (lease, handoff slot, control stream) and injector for the pacer's tests.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/thread.h"
#include "control/pointer_session_port.h"

namespace danvelo::control::testing {

class FakePort final : public PointerSessionPort {
 public:
  explicit FakePort(const base::Clock& clock) : clock_(clock) {}

  // Lease.
  void grant(uint64_t epoch, bool active, std::chrono::milliseconds validity = std::chrono::seconds(3)) {
    std::lock_guard lk(mu);
    held = true;
    lease_epoch = epoch;
    this->active = active;
    expiry = clock_.now() + validity;
  }
  bool with_lease(uint64_t epoch, bool require_active, FunctionRef<void(uint8_t)> op) override {
    std::lock_guard lk(mu);
    if (!held || lease_epoch != epoch) return false;
    if (require_active && (!active || !expiry || clock_.now() >= *expiry)) return false;
    op(controller_platform);
    return true;
  }
  bool input_lease_expired() override {
    std::lock_guard lk(mu);
    return lease_epoch != 0 && expiry && clock_.now() >= *expiry;
  }
  void mark_handoff_failed(std::string_view reason) override {
    std::lock_guard lk(mu);
    closing = true;
    failures.emplace_back(reason);
  }
  TextResult release_leased_input(uint64_t epoch, input::Injector&) override {
    std::lock_guard lk(mu);
    releases.push_back(epoch);
    if (release_error) return std::unexpected(*release_error);
    active = false;
    return {};
  }
  TextResult drop_input_lease(input::Injector&) override {
    std::lock_guard lk(mu);
    ++drops;
    held = false;
    lease_epoch = 0;
    return {};
  }
  std::optional<PointerHandoffRequest> take_pending_pointer_handoff() override {
    std::lock_guard lk(mu);
    auto r = std::move(slot);
    slot.reset();
    return r;
  }
  // Posts a request and gives the receiving end of its reply.
  base::OneShotReceiver<TextResult> post(uint8_t edge, double position, uint64_t epoch, PointerHandoffRequest::Mode mode) {
    auto [tx, rx] = base::one_shot<TextResult>();
    std::lock_guard lk(mu);
    slot.emplace(PointerHandoffRequest{edge, position, epoch, mode, std::move(tx)});
    return std::move(rx);
  }
  uint8_t peer_runtime_platform() override { return peer_platform; }
  bool input_applied_ack_agreed() override { return ack_agreed; }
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

  std::mutex mu;
  bool held = false;
  uint64_t lease_epoch = 0;
  bool active = false;
  std::optional<base::Instant> expiry;
  uint8_t controller_platform = 0;
  uint8_t peer_platform = 0;
  bool ack_agreed = true;
  bool closing = false;
  std::vector<std::string> failures;
  std::vector<uint64_t> releases;
  std::optional<std::string> release_error;
  std::optional<std::string> queue_error;
  int drops = 0;
  std::optional<PointerHandoffRequest> slot;
  std::vector<ReturnEdge> return_edges;
  std::vector<uint64_t> acks;

 private:
  const base::Clock& clock_;
};

// Records each motion with the thread's injection platform; can fail, or hold the caller until
// released.
class FakeInjector final : public input::Injector {
 public:
  input::InputResult<> inject_input(const input::InputPayload& payload) override {
    std::unique_lock lk(mu);
    ++calls;
    cv.notify_all();
    cv.wait(lk, [&] { return !blocked; });
    if (fail) return input::input_fail(input::InputError::partial(0, 1));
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
  bool fail = false;
  uint64_t calls = 0;
  int64_t dx = 0, dy = 0;
  std::vector<std::pair<int32_t, int32_t>> moves;
  std::vector<uint8_t> platforms;
  std::string thread_name;
};

}  // namespace danvelo::control::testing
