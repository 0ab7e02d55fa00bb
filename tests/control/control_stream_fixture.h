#pragma once
// Shared pieces of the control-channel tests: a connected pair of in-memory QUIC connections, a
// send half that can hold back or fail its writes, and helpers to wait and to read frames.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/async_pool.h"
#include "base/async_task.h"
#include "control/control_codec.h"
#include "net/quic/sim_quic.h"

namespace danvelo::control::testing {

using namespace std::chrono_literals;

// Polls `done` from the test thread for up to two seconds.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20000ms) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The frames of one write, in order (the writer puts what is queued into one write).
inline std::vector<ControlMessage> decode_frames(const Bytes& write) {
  std::vector<ControlMessage> out;
  std::span<const uint8_t> b(write);
  while (!b.empty()) {
    if (b.size() < kControlHeaderSize) {
      ADD_FAILURE() << "a write ends inside a frame header";
      break;
    }
    auto h = parse_control_frame_header(b.first<kControlHeaderSize>());
    EXPECT_TRUE(h);
    if (!h || b.size() < kControlHeaderSize + h->length) {
      ADD_FAILURE() << "a write ends inside a frame";
      break;
    }
    auto m = decode_control_payload(h->kind, b.subspan(kControlHeaderSize, h->length));
    EXPECT_TRUE(m) << (m ? "" : m.error().debug());
    out.push_back(m ? *m : ControlMessage(msg::FileListRequest{}));
    b = b.subspan(kControlHeaderSize + h->length);
  }
  return out;
}

// A send half under the test's control: writes wait while it is held, fail once told to, and
// every written frame is kept.
struct FakeSendState {
  std::mutex mu;
  bool held = false;
  std::optional<std::string> fail_with;
  bool finished = false;
  size_t writes_started = 0;
  std::vector<Bytes> written;
  base::Notify gate;

  void hold() {
    std::lock_guard lk(mu);
    held = true;
  }
  void release() {
    {
      std::lock_guard lk(mu);
      held = false;
    }
    gate.notify_all();
  }
  void fail(std::string text) {
    {
      std::lock_guard lk(mu);
      fail_with = std::move(text);
      held = false;
    }
    gate.notify_all();
  }
  size_t started() {
    std::lock_guard lk(mu);
    return writes_started;
  }
  std::vector<ControlMessage> messages() {
    std::lock_guard lk(mu);
    std::vector<ControlMessage> out;
    for (const auto& w : written)
      for (auto& m : decode_frames(w)) out.push_back(std::move(m));
    return out;
  }
  bool is_finished() {
    std::lock_guard lk(mu);
    return finished;
  }
};

class FakeSendStream final : public net::quic::SendStream {
 public:
  explicit FakeSendStream(std::shared_ptr<FakeSendState> s) : s_(std::move(s)) {}
  int64_t id() const override { return 0; }
  base::Task<base::Status> write_all(std::span<const uint8_t> data) override {
    Bytes copy(data.begin(), data.end());
    {
      std::lock_guard lk(s_->mu);
      ++s_->writes_started;
    }
    for (;;) {
      auto w = s_->gate.subscribe();
      {
        std::lock_guard lk(s_->mu);
        if (s_->fail_with) co_return base::fail(*s_->fail_with);
        if (!s_->held) {
          s_->written.push_back(std::move(copy));
          co_return base::ok();
        }
      }
      if (!co_await w.wait()) co_return base::fail("cancelled");
    }
  }
  base::Status finish() override {
    std::lock_guard lk(s_->mu);
    s_->finished = true;
    return base::ok();
  }
  void reset(uint64_t) override {}

 private:
  std::shared_ptr<FakeSendState> s_;
};

// Two connected in-memory connections (dialler, acceptor).
class SimPair {
 public:
  explicit SimPair(base::Runtime& rt) {
    net::quic::EndpointConfig cfg;
    cfg.alpn = "ctl/1";
    cfg.transport.keep_alive = 0ms;
    cfg.transport.idle_timeout = 60'000ms;
    server_ = *net::quic::sim_endpoint(rt.executor(), cfg, net_);
    client_ = *net::quic::sim_endpoint(rt.executor(), cfg, net_);
    auto accepted = base::spawn(rt.executor(), accept_one(server_));
    dialler = *rt.block_on(client_->connect("127.0.0.1:" + std::to_string(server_->local_port()), "x"));
    acceptor = *rt.block_on(accepted.join());
  }
  std::shared_ptr<net::quic::Connection> dialler, acceptor;

 private:
  static base::Task<std::shared_ptr<net::quic::Connection>> accept_one(std::shared_ptr<net::quic::Endpoint> e) {
    auto in = co_await e->accept();
    auto c = co_await in->accept();
    co_return *c;
  }
  std::shared_ptr<net::quic::SimNetwork> net_ = std::make_shared<net::quic::SimNetwork>();
  std::shared_ptr<net::quic::Endpoint> server_, client_;
};

}  // namespace danvelo::control::testing
