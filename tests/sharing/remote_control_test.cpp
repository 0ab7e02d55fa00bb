// Direct remote control and edge arming on a sharing service with scripted ports: the entry
// edge a start chooses, its refusals and how each failure after arming ends local again, a stop
// overtaking a start, and the layout an arm derives.
#include "sharing/remote_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <future>

#include <fmt/format.h>
#include <thread>

#include "base/async_pool.h"
#include "base/async_sync.h"
#include "control/pointer_route.h"
#include "diagnostics/log.h"
#include "platform/files.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_platform.h"
#include "runtime/language.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"

// GCC 12 misreads the coroutine frame's own allocator as a mismatch once a coroutine is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace danvelo::sharing {
namespace {
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kSession = "0123456789abcdef0123456789abcdef";
const std::string kDevice = "kv-" + std::string(64, 'b');

transport::TransportSession peer_session() {
  transport::TransportSession s;
  s.session_id = kSession;
  s.generation = "00112233aabbccdd";
  s.state = transport::TransportSessionState::Authenticated;
  s.remote_device_id = kDevice;
  s.discovery_id = "disc-" + std::string(32, 'c');
  s.remote_name = "Peer";
  return s;
}

EdgeSegmentGroup group(EdgeDirection d, size_t segments = 1) {
  EdgeSegmentGroup g{d, {}};
  for (size_t i = 0; i < segments; ++i) g.segments.push_back(ExposedSegment{0, 0, 0, 1000, d});
  return g;
}

struct Handoff {
  std::string session_id;
  uint64_t epoch;
  uint8_t entry_edge;
  double position;
};

// The neighbours of the service, scripted.
struct Fakes {
  std::mutex mutex;
  std::map<std::string, transport::TransportSession> sessions;
  bool lease_ready = true;
  std::optional<std::string> handoff_error;
  std::vector<Handoff> handoffs;
  std::shared_ptr<base::Notify> handoff_gate;  // set: each handoff waits for one permit
  std::vector<std::pair<std::string, uint64_t>> releases;
  std::atomic<bool> remote_control{false};
  std::atomic<int> force_disables{0};
  // Command ports.
  bool permitted = true;
  base::Status capture_running;
  std::optional<std::string> capture_switch_error;
  std::vector<bool> capture_switches;
  base::Result<std::vector<std::string>> monitors = std::vector<std::string>{"display-0000000000000001"};
};

class RemoteControl : public ::testing::Test {
 public:
  void SetUp() override {
    f_ = std::make_shared<Fakes>();
    sim_ = platform::sim::install_sim_platform();
    sim_.env->set("CHRONIK_DIR", (dir_.path() / "logs").string());
    diagnostics::reset_logging_for_test();
    desk_ = platform::sim::install_sim_desktop();
    desk_->with_state([](auto& s) { s.monitors = {{{0, 0, 1920, 1080}, 96, true}}; });
    SharingOptions options;
    options.spawn_tasks = false;
    options.clock = clock_;
    options.ports = ports();
    service_ = start_sharing_service(rt_.executor(), nullptr, &app_, std::move(options));
    f_->sessions[kSession] = peer_session();
  }
  void TearDown() override {
    runtime::set_desktop_language_flag(0);
    platform::reset_desktop();
    diagnostics::reset_logging_for_test();
    platform::reset();
  }

  SharingPorts ports() {
    SharingPorts p;
    auto f = f_;
    p.find_session_snapshot = [f](std::string_view id) -> std::optional<transport::TransportSession> {
      std::lock_guard lock(f->mutex);
      auto it = f->sessions.find(std::string(id));
      if (it == f->sessions.end()) return std::nullopt;
      return it->second;
    };
    p.find_route_handles = [](std::string_view) -> std::optional<RouteHandles> {
      return RouteHandles{std::make_shared<control::PointerRoute>(), nullptr};
    };
    p.session_input_lease_ready = [f](std::string_view) { return f->lease_ready; };
    p.request_pointer_handoff = [f](std::string id, uint64_t epoch, uint8_t edge, double position) -> base::Task<base::Status> {
      std::shared_ptr<base::Notify> gate;
      {
        std::lock_guard lock(f->mutex);
        f->handoffs.push_back(Handoff{id, epoch, edge, position});
        gate = f->handoff_gate;
      }
      if (gate) co_await gate->wait();
      if (f->handoff_error) co_return base::fail(*f->handoff_error);
      co_return base::Status{};
    };
    p.release_peer_lease = [f](std::string id, uint64_t epoch) -> base::Task<base::Status> {
      std::lock_guard lock(f->mutex);
      f->releases.emplace_back(id, epoch);
      co_return base::Status{};
    };
    p.capture_remote_control_active = [f] { return f->remote_control.load(); };
    p.capture_force_enable_remote_control = [f] { f->remote_control = true; };
    p.capture_force_disable_remote_control = [f] {
      f->remote_control = false;
      ++f->force_disables;
    };
    p.local_buttons_held = [] { return false; };
    return p;
  }
  SharingCommandPorts command_ports() {
    SharingCommandPorts p;
    auto f = f_;
    p.capture_permitted = [f] { return f->permitted; };
    p.ensure_capture_running = [f] { return f->capture_running; };
    p.set_remote_control_capture = [f](bool enabled) -> base::Status {
      std::lock_guard lock(f->mutex);
      f->capture_switches.push_back(enabled);
      if (enabled && f->capture_switch_error) return base::fail(*f->capture_switch_error);
      f->remote_control = enabled;
      return {};
    };
    p.monitor_ids = [f] { return f->monitors; };
    return p;
  }
  void set_layout(std::vector<EdgePlacement> placements, std::vector<EdgeSegmentGroup> groups) {
    auto l = service_->layout.lock();
    (*l)->placements = std::move(placements);
    (*l)->segment_groups = std::move(groups);
    (*l)->revision = 7;
  }
  base::Result<SharingStatus> start(const std::string& id = kSession) {
    return rt_.block_on(start_remote_control_body(service_, command_ports(), id));
  }
  base::Result<SharingStatus> stop() { return rt_.block_on(stop_remote_control_body(service_, command_ports())); }
  std::string log() { return platform::read_file(dir_.path() / "logs" / "app" / "app.log").value_or(""); }
  // Back to local with nothing routed and no armed edge.
  void expect_local(const char* what) {
    auto st = sharing_status_snapshot(*service_);
    EXPECT_EQ(st.phase, SharingPhase::Local) << what;
    EXPECT_EQ(st.session_id, std::nullopt) << what;
    EXPECT_FALSE(st.active) << what;
    EXPECT_FALSE(**service_->edge.lock()) << what;
    EXPECT_FALSE(service_->remote_active.load()) << what;
    EXPECT_FALSE(service_->transition_pending.load()) << what;
  }

  testing::TempDir dir_;
  platform::sim::SimPlatform sim_;
  std::shared_ptr<platform::sim::SimDesktop> desk_;
  testing::RecordingApp app_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::shared_ptr<Fakes> f_ = std::make_shared<Fakes>();
  base::Runtime rt_{2};
  SharingServiceHandle service_;
};

TEST_F(RemoteControl, EntryEdgeFollowsTheLayout) {
  const auto session = peer_session();
  struct Case {
    const char* what;
    std::vector<EdgePlacement> placements;
    std::vector<EdgeSegmentGroup> groups;
    std::optional<EdgeDirection> direction;  // none: no placement
    uint64_t order = 0;
    uint64_t side_count = 1;
    const char* log_event = nullptr;
  };
  const std::string other = "kv-" + std::string(64, 'e');
  const std::vector<Case> cases = {
      {"exact device id, third on its side",
       {{other, EdgeDirection::Left, 0}, {other + "x", EdgeDirection::Left, 1}, {kDevice, EdgeDirection::Left, 2}},
       {group(EdgeDirection::Left)},
       EdgeDirection::Left,
       2,
       3},
      {"a matching side without segments gives way to the next match",
       {{kDevice, EdgeDirection::Bottom, 0}, {kDevice, EdgeDirection::Top, 0}}, {group(EdgeDirection::Top)}, EdgeDirection::Top, 0, 1},
      {"one placement for another device", {{other, EdgeDirection::Bottom, 0}}, {group(EdgeDirection::Left)}, EdgeDirection::Bottom, 0,
       1, "event=direct_control_single_placement_matched session=01234567 direction=Bottom entry_edge=Top"},
      {"two placements for others, segments only on top",
       {{other, EdgeDirection::Left, 0}, {other + "y", EdgeDirection::Right, 0}},
       {group(EdgeDirection::Left, 0), group(EdgeDirection::Top)}, EdgeDirection::Top, 0, 1,
       "event=direct_control_segment_matched session=01234567 direction=Top entry_edge=Bottom"},
      {"nothing applies", {{other, EdgeDirection::Left, 0}, {other + "y", EdgeDirection::Right, 0}}, {group(EdgeDirection::Left, 0)},
       std::nullopt},
  };
  for (const auto& c : cases) {
    LayoutState layout;
    layout.placements = c.placements;
    layout.segment_groups = c.groups;
    auto chosen = choose_direct_control_edge(layout, session, kSession);
    if (!c.direction) {
      EXPECT_EQ(chosen ? std::string("chosen") : chosen.error(), "ERR_SHARING_NO_PLACEMENT") << c.what;
      continue;
    }
    ASSERT_TRUE(chosen) << c.what << ": " << chosen.error();
    EXPECT_EQ(chosen->direction, *c.direction) << c.what;
    EXPECT_EQ(chosen->order, c.order) << c.what;
    EXPECT_EQ(chosen->side_count, c.side_count) << c.what;
    if (c.log_event) {
      EXPECT_THAT(log(), HasSubstr(c.log_event)) << c.what;
    }
  }
  EXPECT_THAT(log(), Not(HasSubstr("direction=Left entry_edge"))) << "a matched placement logs nothing";

  // Only the exact device id names the session: anything that merely resembles it falls through
  // to the first group with segments.
  std::string upper = kDevice;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const std::string& near : {*session.discovery_id, kSession, upper, kDevice.substr(0, 20), kDevice + "0", std::string("Peer")}) {
    LayoutState layout;
    layout.placements = {{near, EdgeDirection::Left, 0}, {other, EdgeDirection::Right, 0}};
    layout.segment_groups = {group(EdgeDirection::Top), group(EdgeDirection::Left)};
    auto chosen = choose_direct_control_edge(layout, session, kSession);
    ASSERT_TRUE(chosen) << near << ": " << chosen.error();
    EXPECT_EQ(chosen->direction, EdgeDirection::Top) << near;
  }
}

TEST_F(RemoteControl, StartHandsControlToTheSessionAndStopTakesItBack) {
  set_layout({{kDevice, EdgeDirection::Left, 0}}, {group(EdgeDirection::Left)});
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->phase, SharingPhase::Remote);
  EXPECT_TRUE(started->active);
  EXPECT_EQ(started->session_id, kSession);
  EXPECT_EQ(started->edge_direction, EdgeDirection::Left);
  ASSERT_EQ(f_->handoffs.size(), 1u);
  EXPECT_EQ(f_->handoffs[0].entry_edge, 2) << "the peer's right edge in its wire code";
  EXPECT_EQ(f_->handoffs[0].position, 0.5);
  EXPECT_EQ(f_->handoffs[0].epoch, started->route_epoch);
  {
    auto edge = service_->edge.lock();
    ASSERT_TRUE(**edge);
    EXPECT_EQ((**edge)->entry_ratio, 0.5);
    EXPECT_EQ((**edge)->return_ratio, 0.5);
    EXPECT_EQ((**edge)->side_count, 1u);
  }
  EXPECT_EQ(f_->capture_switches, std::vector<bool>{true});
  EXPECT_THAT(log(), HasSubstr(fmt::format("event=sharing_activated session=01234567 epoch={}", started->route_epoch)));
  EXPECT_FALSE(service_->transition_pending.load());

  const size_t events_before = app_.emitter.count(kSharingStatusEvent);
  auto stopped = stop();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->phase, SharingPhase::Local);
  expect_local("after the stop");
  EXPECT_EQ(f_->releases.back(), std::make_pair(kSession, started->route_epoch)) << "the peer's lease is released";
  EXPECT_EQ(f_->capture_switches.back(), false);
  EXPECT_THAT(log(), HasSubstr("event=sharing_deactivated"));
  EXPECT_GT(app_.emitter.count(kSharingStatusEvent), events_before);
  EXPECT_FALSE(service_->stop_in_progress.load());
}

TEST_F(RemoteControl, StartRefusalsAndFailuresAfterArmingEndLocal) {
  struct Case {
    const char* what;
    std::function<void(Fakes&, RemoteControl&)> script;
    std::string error;
    bool armed = true;  // the route was armed before the failure
  };
  const std::string other = "kv-" + std::string(64, 'e');
  const std::vector<Case> cases = {
      {"no permission", [](Fakes& f, RemoteControl&) { f.permitted = false; }, "ERR_PERMISSION_INPUT_MONITORING", false},
      {"capture cannot start", [](Fakes& f, RemoteControl&) { f.capture_running = base::fail("capture backend unavailable"); },
       "capture backend unavailable", false},
      {"no authenticated session", [](Fakes& f, RemoteControl&) { f.sessions.clear(); }, "ERR_SHARING_NOT_AUTHED", false},
      {"peer cannot inject",
       [](Fakes& f, RemoteControl&) { f.sessions[kSession].remote_runtime = transport::RemoteRuntime{"macos", "aarch64", true, false}; },
       "ERR_PERMISSION_REMOTE_INJECTION", false},
      {"no input lease", [](Fakes& f, RemoteControl&) { f.lease_ready = false; }, "ERR_SHARING_UNSUPPORTED_VERSION", false},
      {"no generation", [](Fakes& f, RemoteControl&) { f.sessions[kSession].generation.reset(); }, "ERR_SHARING_NO_EPOCH", false},
      {"no placement",
       [other](Fakes&, RemoteControl& t) {
         t.set_layout({{other, EdgeDirection::Left, 0}, {other + "y", EdgeDirection::Top, 0}}, {group(EdgeDirection::Left, 0)});
       },
       "ERR_SHARING_NO_PLACEMENT"},
      {"layout lock poisoned", [](Fakes&, RemoteControl& t) { t.service_->layout.poison_for_test(); }, "ERR_SHARING_LAYOUT_LOCKED"},
      {"handoff refused", [](Fakes& f, RemoteControl&) { f.handoff_error = "ERR_TRANSPORT_HANDOFF_TIMEOUT"; },
       "ERR_TRANSPORT_HANDOFF_TIMEOUT"},
      {"capture switch fails",
       [](Fakes& f, RemoteControl&) { f.capture_switch_error = "start input capture before enabling remote control"; },
       "start input capture before enabling remote control"},
  };
  for (const auto& c : cases) {
    SetUp();
    set_layout({{kDevice, EdgeDirection::Right, 0}}, {group(EdgeDirection::Right)});
    c.script(*f_, *this);
    auto got = start();
    EXPECT_EQ(got ? std::string("started") : got.error(), c.error) << c.what;
    service_->layout.clear_poison();
    if (c.armed) {
      EXPECT_FALSE(f_->releases.empty()) << c.what << ": the armed route's lease is released";
      expect_local(c.what);
    }
    EXPECT_FALSE(service_->transition_pending.load()) << c.what;
    TearDown();
  }
  SetUp();
}

TEST_F(RemoteControl, StartWithoutSessionEndsAnEarlierControlFirst) {
  set_layout({{kDevice, EdgeDirection::Left, 0}}, {group(EdgeDirection::Left)});
  auto first = start();
  ASSERT_TRUE(first);
  EXPECT_EQ(start("ffffffffffffffffffffffffffffffff").error(), "ERR_SHARING_NOT_AUTHED");
  expect_local("the earlier control was force-disabled");
  EXPECT_EQ(f_->releases.back(), std::make_pair(kSession, first->route_epoch));
}

TEST_F(RemoteControl, StopOvertakesAStartInFlight) {
  set_layout({{kDevice, EdgeDirection::Left, 0}}, {group(EdgeDirection::Left)});
  f_->handoff_gate = std::make_shared<base::Notify>();
  std::promise<base::Result<SharingStatus>> started, stopped;
  asio::co_spawn(rt_.executor(), start_remote_control_body(service_, command_ports(), kSession),
                 [&](std::exception_ptr, base::Result<SharingStatus> r) { started.set_value(std::move(r)); });
  auto wait_for = [](auto condition) {
    for (int i = 0; i < 5000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return condition();
  };
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(f_->mutex);
    return !f_->handoffs.empty();
  }));
  const int disables = f_->force_disables.load();
  EXPECT_FALSE(service_->control_command_lock.try_lock()) << "the start holds the command lock across its handoff";
  asio::co_spawn(rt_.executor(), stop_remote_control_body(service_, command_ports()),
                 [&](std::exception_ptr, base::Result<SharingStatus> r) { stopped.set_value(std::move(r)); });
  ASSERT_TRUE(wait_for([&] { return f_->force_disables.load() > disables; })) << "the stop turned capture off before waiting";
  // A second stop while the first one waits answers at once.
  auto second = stop();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->phase, SharingPhase::Entering);
  f_->handoff_gate->notify_one();
  auto start_result = started.get_future().get();
  EXPECT_EQ(start_result ? std::string("started") : start_result.error(), "ERR_SHARING_CANCELLED");
  auto stop_result = stopped.get_future().get();
  ASSERT_TRUE(stop_result) << stop_result.error();
  EXPECT_EQ(stop_result->phase, SharingPhase::Local);
  expect_local("after the overtaken start");
  EXPECT_EQ(f_->capture_switches, std::vector<bool>{false}) << "the start never switched capture on";
}

TEST_F(RemoteControl, ArmMovesTheDeviceToTheEndOfTheSide) {
  const std::string a = "kv-" + std::string(64, '1'), b = "kv-" + std::string(64, '2'), t = "kv-" + std::string(64, '3');
  // The device is first of three on the left; the top holds one device.
  const std::vector<EdgePlacement> stored = {
      {b, EdgeDirection::Left, 2}, {kDevice, EdgeDirection::Left, 0}, {t, EdgeDirection::Top, 0}, {a, EdgeDirection::Left, 1}};
  const EdgeLayout next = layout_with_device_at(stored, 41, kDevice, EdgeDirection::Top);
  EXPECT_EQ(next.revision, 42u);
  EXPECT_EQ(next.placements, (std::vector<EdgePlacement>{
                                 {b, EdgeDirection::Left, 1}, {t, EdgeDirection::Top, 0}, {a, EdgeDirection::Left, 0}, {kDevice, EdgeDirection::Top, 1}}));
  // Equal orders keep their list order.
  const EdgeLayout ties = layout_with_device_at({{a, EdgeDirection::Right, 3}, {b, EdgeDirection::Right, 3}}, 0, kDevice, EdgeDirection::Bottom);
  EXPECT_EQ(ties.placements, (std::vector<EdgePlacement>{
                                 {a, EdgeDirection::Right, 0}, {b, EdgeDirection::Right, 1}, {kDevice, EdgeDirection::Bottom, 0}}));

  auto arm = [&](const std::string& session, const std::string& monitor, EdgeDirection side) {
    return rt_.block_on(arm_remote_edge_body(service_, command_ports(), session, monitor, side));
  };
  const std::string monitor = "display-0000000000000001";
  auto armed = arm(kSession, monitor, EdgeDirection::Right);
  ASSERT_TRUE(armed) << armed.error();
  EXPECT_EQ(armed->layout_revision, 1u);
  EXPECT_EQ(armed->configured_device_ids, std::vector<std::string>{kDevice});
  EXPECT_THAT(log(), HasSubstr("arm edge requested session=" + kSession + " monitor=" + monitor + " direction=Right"));

  // The topology changed under the front end.
  f_->monitors = std::vector<std::string>{"display-00000000000000ff"};
  EXPECT_EQ(arm(kSession, monitor, EdgeDirection::Left).error(), "所选显示器已不存在，请刷新后重试");
  runtime::set_desktop_language_flag(1);
  EXPECT_EQ(arm(kSession, monitor, EdgeDirection::Left).error(), "The selected display no longer exists. Please refresh and try again");
  f_->monitors = base::fail("ERR_TOPOLOGY_LOCKED");
  EXPECT_EQ(arm(kSession, monitor, EdgeDirection::Left).error(), "ERR_TOPOLOGY_LOCKED");
  f_->monitors = std::vector<std::string>{monitor};
  EXPECT_EQ(arm("ffff", monitor, EdgeDirection::Left).error(), "ERR_SHARING_NOT_AUTHED");
  f_->sessions[kSession].remote_device_id.reset();
  EXPECT_EQ(arm(kSession, monitor, EdgeDirection::Left).error(), "ERR_SHARING_NO_DEVICE_IDENTITY");
  f_->sessions[kSession] = peer_session();
  f_->permitted = false;
  EXPECT_EQ(arm(kSession, monitor, EdgeDirection::Left).error(), "ERR_PERMISSION_INPUT_MONITORING");
  f_->permitted = true;
  f_->capture_running = base::fail("capture backend unavailable");
  EXPECT_EQ(arm(kSession, monitor, EdgeDirection::Left).error(), "capture backend unavailable") << "without a prefix";
  f_->capture_running = {};
  service_->layout.poison_for_test();
  EXPECT_EQ(arm(kSession, monitor, EdgeDirection::Left).error(), "ERR_SHARING_LAYOUT_LOCKED");
  service_->layout.clear_poison();
  auto moved = arm(kSession, monitor, EdgeDirection::Bottom);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->layout_revision, 2u);
}

}  // namespace
}  // namespace danvelo::sharing
