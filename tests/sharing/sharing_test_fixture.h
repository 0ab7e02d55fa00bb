#pragma once
// A sharing service on fakes: one peer session with a real pointer route and control state,
// scripted handoff and release answers, a recording of the leased input, the capture flag, the
// sim desktop (displays, cursor, manual clock) and a log folder.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async.h"
#include "control/control_session.h"
#include "control/pointer_route.h"
#include "diagnostics/log.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_platform.h"
#include "sharing/sharing_service.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"

namespace danvelo::sharing::testing {

inline const std::string kPeerA = "kv-" + std::string(64, 'a');
inline const std::string kPeerB = "kv-" + std::string(64, 'b');

struct FakePeer {
  transport::TransportSession record;
  std::shared_ptr<control::PointerRoute> pointer;
  std::shared_ptr<control::ControlSession> control;
  bool live = true;
  bool lease_ready = true;
};

struct HandoffCall {
  std::string session_id;
  uint64_t epoch = 0;
  uint8_t entry_edge = 0;
  double position = 0;
};

class SharingFixture : public ::testing::Test {
 public:
  void SetUp() override {
    sim_ = platform::sim::install_sim_platform();
    sim_.env->set("CHRONIK_DIR", (dir_.path() / "logs").string());
    diagnostics::reset_logging_for_test();
    desk_ = platform::sim::install_sim_desktop();
    peers_.clear();
    handoffs_.clear();
    releases_.clear();
    sent_.clear();
    handoff_answers_.clear();
    during_handoff_ = nullptr;
    release_answer_ = {};
    send_answer_ = {};
    capture_remote_ = false;
    capture_reads_ = 0;
    capture_enables_ = capture_disables_ = 0;
    buttons_held_ = false;
    add_peer("session-a-0000000001", kPeerA);
    add_peer("session-b-0000000002", kPeerB);
    SharingOptions options;
    options.clock = desk_->clock_ptr();
    options.spawn_tasks = false;
    options.ports = fake_ports();
    service_ = start_sharing_service(ctx_.get_executor(), nullptr, &app_, std::move(options));
  }
  void TearDown() override {
    ctx_.stop();
    service_.reset();
    diagnostics::reset_logging_for_test();
    platform::reset_desktop();
    platform::reset();
  }

  void add_peer(std::string session_id, std::string device_id) {
    FakePeer p;
    p.record.session_id = session_id;
    p.record.generation = "0123456789abcdef";
    p.record.state = transport::TransportSessionState::Authenticated;
    p.record.remote_device_id = device_id;
    p.record.remote_name = "Peer";
    p.pointer = std::make_shared<control::PointerRoute>(std::make_shared<control::PointerRouteParts>());
    p.control = std::make_shared<control::ControlSession>();
    peers_.push_back(std::move(p));
  }
  FakePeer* peer(std::string_view session_id) {
    for (auto& p : peers_)
      if (p.record.session_id == session_id) return &p;
    return nullptr;
  }
  FakePeer* peer_by_device(std::string_view device) {
    for (auto& p : peers_)
      if (p.record.remote_device_id == device) return &p;
    return nullptr;
  }

  SharingPorts fake_ports() {
    SharingPorts p = transport_sharing_ports(nullptr);  // keeps the pointer accumulator
    p.has_live_sessions = [this] {
      for (auto& x : peers_)
        if (x.live) return true;
      return false;
    };
    p.find_session_for_device = [this](std::string_view id) -> std::optional<transport::TransportSession> {
      auto* x = peer_by_device(id);
      if (!x || !x->live) return std::nullopt;
      return x->record;
    };
    p.find_session_snapshot = [this](std::string_view id) -> std::optional<transport::TransportSession> {
      auto* x = peer(id);
      if (!x || !x->live) return std::nullopt;
      return x->record;
    };
    p.session_close_reason = [this](std::string_view id) -> std::optional<transport::SessionCloseReason> {
      auto* x = peer(id);
      if (!x || x->live) return std::nullopt;
      return x->record.close_reason;
    };
    p.find_route_handles = [this](std::string_view id) -> std::optional<RouteHandles> {
      auto* x = peer(id);
      if (!x || !x->live) return std::nullopt;
      return RouteHandles{x->pointer, x->control};
    };
    p.session_input_lease_ready = [this](std::string_view id) {
      auto* x = peer(id);
      return x && x->live && x->lease_ready;
    };
    p.take_peer_boundary = [](std::string_view) { return std::pair<uint8_t, double>{255, 0.0}; };
    p.request_pointer_handoff = [this](std::string id, uint64_t epoch, uint8_t edge, double position) -> base::Task<base::Status> {
      handoffs_.push_back({id, epoch, edge, position});
      if (during_handoff_) during_handoff_();
      base::Status answer = handoff_answers_.empty() ? base::Status{} : handoff_answers_.front();
      if (!handoff_answers_.empty()) handoff_answers_.pop_front();
      if (answer) {
        auto* x = peer(id);
        x->pointer->reset();
        x->pointer->set_epoch(epoch);
        x->control->shared->controller_epoch->store(epoch);
      }
      co_return answer;
    };
    p.release_peer_lease = [this](std::string id, uint64_t epoch) -> base::Task<base::Status> {
      releases_.push_back({id, epoch, 0, 0});
      co_return release_answer_;
    };
    p.send_leased_input = [this](std::string id, uint64_t epoch, input::InputEvent event, bool) -> base::Task<base::Status> {
      sent_.push_back({id, epoch, std::move(event)});
      co_return send_answer_;
    };
    p.capture_remote_control_active = [this] {
      ++capture_reads_;
      return capture_remote_;
    };
    p.capture_force_enable_remote_control = [this] {
      set_capture_remote(true);
      ++capture_enables_;
    };
    p.capture_force_disable_remote_control = [this] {
      set_capture_remote(false);
      ++capture_disables_;
    };
    p.local_buttons_held = [this] { return buttons_held_; };
    p.sessions_changed = sessions_changed_;
    p.capture_changed = capture_changed_;
    return p;
  }

  // The capture flag as the capture service changes it: a change wakes its watchers.
  void set_capture_remote(bool on) {
    if (std::exchange(capture_remote_, on) != on) capture_changed_->notify_all();
  }
  // The transport ends the peer's session (or loses it), and says so.
  void lose_session(FakePeer& p, std::optional<transport::SessionCloseReason> reason = std::nullopt) {
    p.live = false;
    p.record.close_reason = reason;
    sessions_changed_->notify_all();
  }

  // Runs every ready task.
  void run() {
    ctx_.restart();
    ctx_.poll();
  }

  base::Result<SharingStatus> install(EdgeLayout layout) {
    std::optional<base::Result<SharingStatus>> out;
    asio::co_spawn(ctx_, apply_sharing_layout(service_, std::move(layout)), [&](std::exception_ptr, base::Result<SharingStatus> r) {
      out = std::move(r);
    });
    run();
    EXPECT_TRUE(out.has_value());
    return out ? *out : base::fail("not finished");
  }

  // A layout placing `device` alone on `side`.
  void place(std::string device, EdgeDirection side, uint64_t revision = 1) {
    auto r = install(EdgeLayout{revision, {EdgePlacement{std::move(device), side, 0}}});
    ASSERT_TRUE(r) << r.error();
  }

  void set_cursor(int32_t x, int32_t y) {
    desk_->with_state([&](auto& s) { s.cursor = {x, y}; });
  }
  platform::PixelPoint cursor() {
    return desk_->with_state([](auto& s) { return s.cursor; });
  }

  // Pushes against the left edge of the 1920 x 1080 display at height y and runs the handoff.
  base::Status push_left(double y, double x = 0) {
    set_cursor(static_cast<int32_t>(x), static_cast<int32_t>(y));
    auto r = observe_local_pointer(service_, x, y, -5, 0);
    run();
    return r;
  }

  SharingStatus status() { return sharing_status_snapshot(*service_); }
  std::string log() const { return platform::read_file(dir_.path() / "logs" / "app" / "app.log").value_or(""); }

  // The controlled peer reports its pointer back at `edge` (0..3) with `ratio`.
  void peer_returns(const std::string& session_id, uint8_t edge, double ratio) {
    auto* x = peer(session_id);
    auto& shared = *x->control->shared;
    **shared.peer_boundary.lock() = control::PeerBoundary{shared.controller_epoch->load(), edge, ratio};
    shared.boundary_pending.store(true);
  }

  struct Sent {
    std::string session_id;
    uint64_t epoch = 0;
    input::InputEvent event;
  };

  ::danvelo::testing::TempDir dir_;
  platform::sim::SimPlatform sim_;
  std::shared_ptr<platform::sim::SimDesktop> desk_;
  ::danvelo::testing::RecordingApp app_;
  asio::io_context ctx_;
  std::vector<FakePeer> peers_;
  std::vector<HandoffCall> handoffs_;
  std::vector<HandoffCall> releases_;
  std::vector<Sent> sent_;
  std::deque<base::Status> handoff_answers_;
  std::function<void()> during_handoff_;
  base::Status release_answer_;
  base::Status send_answer_;
  bool capture_remote_ = false;
  int capture_reads_ = 0;  // each a look of the watchdog (or the status) at the capture flag
  std::shared_ptr<base::Notify> sessions_changed_ = std::make_shared<base::Notify>();
  std::shared_ptr<base::Notify> capture_changed_ = std::make_shared<base::Notify>();
  int capture_enables_ = 0;
  int capture_disables_ = 0;
  bool buttons_held_ = false;
  SharingServiceHandle service_;
};

}  // namespace danvelo::sharing::testing
