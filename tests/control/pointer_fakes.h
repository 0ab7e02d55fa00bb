#pragma once
// Fakes for the pointer path's tests: a connection that records datagrams, and a sender timer
// on a manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/async_channel.h"
#include "base/clock.h"
#include "control/pointer_sender.h"
#include "net/quic/quic.h"

namespace danvelo::control::testing {

using namespace std::chrono_literals;

// Waits (really) until `pred` holds, for at most five seconds.
template <class F>
bool eventually(F pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

class FakeConnection final : public net::quic::Connection {
 public:
  using Bytes = net::quic::Bytes;
  template <class T>
  using R = base::Result<T>;

  base::Task<R<net::quic::BiStream>> open_bi() override { co_return base::fail("unsupported"); }
  base::Task<R<std::unique_ptr<net::quic::SendStream>>> open_uni() override { co_return base::fail("unsupported"); }
  base::Task<R<net::quic::BiStream>> accept_bi() override { co_return base::fail("unsupported"); }
  base::Task<R<std::unique_ptr<net::quic::RecvStream>>> accept_uni() override { co_return base::fail("unsupported"); }

  std::expected<void, net::quic::DatagramError> send_datagram(std::span<const uint8_t> data) override {
    std::lock_guard lk(mu);
    if (fail_sends) return std::unexpected(net::quic::DatagramError::ConnectionLost);
    sent.emplace_back(data.begin(), data.end());
    return {};
  }
  // Datagrams pushed with deliver(); an error once close() was called.
  base::Task<R<Bytes>> read_datagram() override {
    ++reads;
    auto d = co_await incoming.receive();
    if (!d) co_return base::fail("closed by peer: 0: ");
    co_return std::move(*d);
  }
  size_t max_datagram_size() const override { return 1200; }
  void close(uint64_t code, std::string_view reason) override {
    {
      std::lock_guard lk(mu);
      if (!closed_code) {
        closed_code = code;
        closed_reason = std::string(reason);
      }
    }
    incoming.close();
  }
  base::Task<net::quic::CloseInfo> closed() override { co_return net::quic::CloseInfo{}; }
  std::optional<net::quic::CloseInfo> close_info() const override { return std::nullopt; }
  R<Bytes> export_keying_material(std::string_view, std::span<const uint8_t>, size_t) const override { return base::fail("no"); }
  std::chrono::nanoseconds rtt() const override { return 1ms; }
  uint64_t stable_id() const override { return 7; }
  std::string remote_address() const override { return "127.0.0.1:24816"; }

  void deliver(Bytes d) { ASSERT_TRUE(incoming.try_send(std::move(d))); }
  std::vector<Bytes> sent_copy() {
    std::lock_guard lk(mu);
    return sent;
  }
  size_t sent_count() {
    std::lock_guard lk(mu);
    return sent.size();
  }

  std::mutex mu;
  std::vector<Bytes> sent;
  bool fail_sends = false;
  std::optional<uint64_t> closed_code;
  std::string closed_reason;
  base::Channel<Bytes> incoming{4096};
  // Reads begun: one more than the datagrams a reading loop has fully handled.
  std::atomic<size_t> reads{0};
};

// The sender's timer on a manual clock: a wait ends once the clock has reached its instant and
// the test pokes it; the counters tell where the sender is.
struct ManualTimerState {
  explicit ManualTimerState(const base::Clock& c) : clock(c) {}
  const base::Clock& clock;
  base::Channel<bool> pokes{100000};
  std::atomic<uint64_t> waits{0};          // waits begun
  std::atomic<bool> waiting{false};
  std::atomic<int64_t> deadline_ns{0};     // of the current or last wait
  std::atomic<bool> destroyed{false};
};

class ManualSendTimer final : public PointerSendTimer {
 public:
  explicit ManualSendTimer(std::shared_ptr<ManualTimerState> s) : s_(std::move(s)) {}
  ~ManualSendTimer() override { s_->destroyed = true; }
  base::Task<bool> wait_until(base::Instant at) override {
    s_->deadline_ns = at == base::Instant::max() ? INT64_MAX : at.time_since_epoch().count();
    s_->waiting = true;
    ++s_->waits;
    struct Clear {
      ManualTimerState& s;
      ~Clear() { s.waiting = false; }
    } clear{*s_};
    while (s_->clock.now() < at)
      if (!co_await s_->pokes.receive()) co_return false;
    co_return true;
  }

 private:
  std::shared_ptr<ManualTimerState> s_;
};

}  // namespace danvelo::control::testing
