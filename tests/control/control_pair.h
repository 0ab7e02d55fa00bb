#pragma once
// One side of a control session over in-memory pipes, driven on a test-owned io_context with a
// manual clock: `sent()` decodes what this side wrote, `deliver()` plays the peer's frames into
// this side's dispatcher.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/async_task.h"
#include "control/control_clock.h"
#include "control/control_codec.h"
#include "control/control_dispatcher.h"
#include "control/control_hello.h"
#include "control/control_session.h"
#include "fake_injector.h"
#include "input/key_mapping.h"
#include "input/sim_fixture.h"
#include "memory_stream.h"
#include "transport/session_metrics.h"

namespace danvelo::control::testing {

class ControlPairTest : public input::testing::SimDesktopTest {
 public:
  void SetUp() override {
    SimDesktopTest::SetUp();
    set_control_clock_for_test(clock_);
    process_input_lease_registry().reset_for_test();
  }
  void TearDown() override {
    for (auto& stop : stops_) stop();
    settle();
    session_.reset();
    settle();
    set_control_clock_for_test(nullptr);
    process_input_lease_registry().reset_for_test();
    SimDesktopTest::TearDown();
  }

  // A session with `capabilities` agreed and the peer's platform recorded; its dispatcher runs.
  void open(uint64_t capabilities, uint8_t peer_platform = input::kPlatformWindows) {
    out_ = std::make_shared<Pipe>();
    in_ = std::make_shared<Pipe>();
    metrics_ = std::make_shared<transport::SessionMetrics>();
    session_ = create_control_session(io_.get_executor(), std::make_unique<PipeSend>(out_), metrics_);
    ASSERT_TRUE(session_->protocol.set(NegotiatedProtocol{capabilities, 1, 6}));
    store_peer_runtime_platform(*session_, peer_platform);
    DispatcherSeams seams;
    seams.lease = session_lease_seam(session_->lease, injector_);
    control_task_ = spawn(control_session_task(session_, std::make_unique<PipeRecv>(in_), std::move(seams)));
    settle();
  }

  // Starts `task` now.
  template <class T>
  base::TaskHandle<T> spawn(base::Task<T> task) {
    auto h = base::spawn(io_.get_executor(), std::move(task));
    stops_.push_back([h] { h.cancel(); });
    settle();  // runs until it first waits
    return h;
  }

  // Runs every ready handler.
  void settle() {
    for (int i = 0; i < 10000; ++i) {
      io_.restart();
      if (io_.poll() == 0) return;
    }
    ADD_FAILURE() << "the io_context never settled";
  }
  // Moves the clock in steps, settling after each.
  void advance(std::chrono::nanoseconds total, std::chrono::nanoseconds step = std::chrono::milliseconds(10)) {
    while (total > std::chrono::nanoseconds(0)) {
      auto d = std::min(step, total);
      clock_->advance(d);
      total -= d;
      settle();
    }
  }

  // write_all calls on this side's control stream so far.
  size_t writes() {
    std::lock_guard lk(out_->mu);
    return out_->writes;
  }
  // Frames this side has written since the last call.
  std::vector<ControlMessage> sent() {
    std::vector<ControlMessage> out;
    std::lock_guard lk(out_->mu);
    auto& d = out_->data;
    while (d.size() >= kControlHeaderSize) {
      std::array<uint8_t, kControlHeaderSize> h;
      std::copy_n(d.begin(), kControlHeaderSize, h.begin());
      auto header = parse_control_frame_header(h);
      EXPECT_TRUE(header.has_value());
      if (!header || d.size() < kControlHeaderSize + header->length) break;
      std::vector<uint8_t> payload(d.begin() + kControlHeaderSize, d.begin() + kControlHeaderSize + header->length);
      d.erase(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(kControlHeaderSize + header->length));
      auto m = decode_control_payload(header->kind, payload);
      EXPECT_TRUE(m.has_value());
      if (m) out.push_back(std::move(*m));
    }
    return out;
  }
  // Frames of one kind among those written since the last call.
  template <class M>
  std::vector<M> sent_of() {
    std::vector<M> out;
    for (auto& m : sent())
      if (auto* p = std::get_if<M>(&m)) out.push_back(*p);
    return out;
  }
  // The peer's frame arrives at this side's dispatcher.
  void deliver(const ControlMessage& m) {
    auto bytes = encode_control_frame(m);
    ASSERT_TRUE(bytes.has_value());
    in_->push(*bytes);
    settle();
  }
  std::string log() { return app_log(); }

  // The outcome of a finished task ("unfinished" while it runs).
  template <class T>
  T result(const base::TaskHandle<T>& h) {
    std::optional<T> out;
    spawn([](base::TaskHandle<T> t, std::optional<T>* o) -> base::Task<int> {
      auto r = co_await t.join();
      if (r) o->emplace(std::move(*r));
      co_return 0;
    }(h, &out));
    settle();
    if (!out) {
      ADD_FAILURE() << "task unfinished";
      return T(std::unexpect, typename T::error_type{});
    }
    return std::move(*out);
  }

  asio::io_context io_;
  std::shared_ptr<ManualControlClock> clock_ = std::make_shared<ManualControlClock>();
  RecordingInjector injector_;
  std::shared_ptr<Pipe> out_, in_;
  std::shared_ptr<transport::SessionMetrics> metrics_;
  std::shared_ptr<ControlSession> session_;
  base::TaskHandle<ControlResult<>> control_task_;
  std::vector<std::function<void()>> stops_;
};

}  // namespace danvelo::control::testing
