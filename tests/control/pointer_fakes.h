#pragma once
// Fakes for the pointer path's tests: a connection that records datagrams, and a sender ticker
// the test drives by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/async_channel.h"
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

// Ticks and idle limits happen when the test says so; the counters tell where the sender is.
struct ManualTickerState {
  base::Channel<bool> ticks{100000};
  base::Channel<bool> idles{100};
  std::atomic<uint64_t> tick_calls{0};
  std::atomic<uint64_t> idle_waits{0};
  std::atomic<uint64_t> restarts{0};
  std::atomic<bool> destroyed{false};
};

class ManualTicker final : public PointerTicker {
 public:
  explicit ManualTicker(std::shared_ptr<ManualTickerState> s) : s_(std::move(s)) {}
  ~ManualTicker() override { s_->destroyed = true; }
  // The first tick completes at once, like the grid's.
  base::Task<bool> tick() override {
    if (++s_->tick_calls == 1) co_return true;
    auto t = co_await s_->ticks.receive();
    co_return t.has_value();
  }
  void restart() override { ++s_->restarts; }
  base::Task<void> idle_limit() override {
    ++s_->idle_waits;
    (void)co_await s_->idles.receive();
  }

 private:
  std::shared_ptr<ManualTickerState> s_;
};

}  // namespace danvelo::control::testing
