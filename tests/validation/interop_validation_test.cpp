// Interop validation on scripted ports and a manual clock: the peer checks in their order, a run
// from start to completion, interruption or cancellation, the report and its executable hash,
// poisoned state, and the recovery probe's two outcomes.
#include "validation/interop_validation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/async_pool.h"
#include "platform/sim/sim_platform.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"

// GCC 12 misreads the coroutine frame's own allocator as a mismatch once a coroutine is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace danvelo::validation {
namespace {

using transport::ProtocolInfo;
using transport::RemoteRuntime;
using transport::TransportSession;
using transport::TransportSessionState;

const std::vector<std::string> kAllCapabilities = {"physical_hid_keys", "peer_runtime_summary", "input_applied_ack",
                                                   "pointer_edge_handoff", "trust_revocation", "input_lease"};

TransportSession good_session(const std::string& id = "0123456789abcdef0123456789abcdef") {
  TransportSession s;
  s.session_id = id;
  s.generation = "00112233aabbccdd";
  s.state = TransportSessionState::Authenticated;
  s.remote_name = "Mac mini";
  s.protocol = ProtocolInfo{1, 6, kAllCapabilities};
  s.remote_runtime = RemoteRuntime{"macos", "aarch64", true, true};
  s.metrics = transport::TransportMetrics{};
  s.metrics->rtt_micros = 900;
  return s;
}

// The neighbours as plain values the test changes between rounds.
struct World {
  std::mutex mutex;
  std::map<std::string, TransportSession> sessions;
  SharingView sharing;
  bool remote_control = false;
  std::vector<std::string> closed;
  std::map<std::string, std::shared_ptr<int>> connections;  // none: the port is left unset
  std::optional<std::string> close_error;
  base::Result<std::string> hash = std::string(64, 'a');
  int hash_calls = 0;
  // Called by the probe's pause with the clock already moved on.
  std::function<void(World&)> on_sleep;
};

class Validation : public ::testing::Test {
 protected:
  void SetUp() override { state_ = init_validation_state(&app_, ports(), std::nullopt, &clock_); }

  ValidationPorts ports() {
    ValidationPorts p;
    auto w = world_;
    p.find_authenticated_session = [w](std::string_view id) -> std::optional<TransportSession> {
      std::lock_guard lock(w->mutex);
      auto it = w->sessions.find(std::string(id));
      if (it == w->sessions.end() || it->second.state != TransportSessionState::Authenticated) return std::nullopt;
      return it->second;
    };
    p.find_session_snapshot = p.find_authenticated_session;
    p.close_session_for_recovery_probe = [w](std::string_view id) -> base::Status {
      std::lock_guard lock(w->mutex);
      if (w->close_error) return base::fail(*w->close_error);
      w->closed.emplace_back(id);
      return {};
    };
    if (!world_->connections.empty())
      p.live_connection = [w](std::string_view id) -> std::shared_ptr<const void> {
        std::lock_guard lock(w->mutex);
        auto it = w->connections.find(std::string(id));
        return it == w->connections.end() ? nullptr : it->second;
      };
    p.sharing_snapshot = [w] {
      std::lock_guard lock(w->mutex);
      return w->sharing;
    };
    p.remote_control_capture = [w] {
      std::lock_guard lock(w->mutex);
      return w->remote_control;
    };
    p.hash_executable = [w] {
      std::lock_guard lock(w->mutex);
      ++w->hash_calls;
      return w->hash;
    };
    p.sleep = [w, this](std::chrono::milliseconds d) -> base::Task<void> {
      clock_.advance(d);
      if (w->on_sleep) w->on_sleep(*w);
      co_return;
    };
    return p;
  }

  // A session the sharing service routes and controls.
  void control(const TransportSession& s, bool active = true, bool armed = false) {
    std::lock_guard lock(world_->mutex);
    world_->sessions[s.session_id] = s;
    world_->sharing = SharingView{s.session_id, active, armed};
    world_->remote_control = active;
  }
  size_t events() { return app_.emitter.count(kValidationEvent); }
  base::json::Value last_event() { return app_.emitter.events().back().second; }

  base::ManualClock clock_;
  testing::RecordingApp app_;
  std::shared_ptr<World> world_ = std::make_shared<World>();
  ValidationHandle state_;
};

TEST(ValidationPeer, ChecksInTheirOrder) {
  const RemoteRuntime local = local_validation_runtime();
  auto protocol = [](uint16_t major, uint16_t minor, std::vector<std::string> caps = kAllCapabilities) {
    return std::optional<ProtocolInfo>(ProtocolInfo{major, minor, std::move(caps)});
  };
  const std::optional<RemoteRuntime> mac = RemoteRuntime{"macos", "x86_64", true, true};
  struct Case {
    const char* what;
    std::optional<RemoteRuntime> remote;
    std::optional<ProtocolInfo> protocol;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"no runtime", std::nullopt, std::nullopt, "ERR_VALIDATION_NO_REMOTE_RUNTIME"},
      {"no protocol", mac, std::nullopt, "ERR_VALIDATION_NO_PROTOCOL"},
      {"1.5", mac, protocol(1, 5), "ERR_VALIDATION_PROTOCOL_VERSION: required 1.6, got 1.5"},
      {"2.0", mac, protocol(2, 0), "ERR_VALIDATION_PROTOCOL_VERSION: required 1.6, got 2.0"},
      {"two missing, named in the required order", mac,
       protocol(1, 9, {"trust_revocation_x", "input_applied_ack", "pointer_edge_handoff", "peer_runtime_summary"}),
       "ERR_VALIDATION_MISSING_CAPABILITIES: physical_hid_keys, trust_revocation"},
      {"linux peer", RemoteRuntime{"linux", "aarch64", true, true}, protocol(1, 6),
       "ERR_VALIDATION_UNSUPPORTED_RUNTIME: local windows x86_64 -> remote linux aarch64"},
      {"windows on arm", RemoteRuntime{"windows", "aarch64", true, true}, protocol(1, 6),
       "ERR_VALIDATION_UNSUPPORTED_RUNTIME: local windows x86_64 -> remote windows aarch64"},
      {"peer cannot inject", RemoteRuntime{"macos", "aarch64", false, false}, protocol(1, 6), "ERR_PERMISSION_REMOTE_INJECTION"},
      {"pointer_datagram is not required", RemoteRuntime{"windows", "x86_64", false, true}, protocol(1, 7), ""},
  };
  for (const auto& c : cases) {
    auto got = check_validation_peer(local, c.remote, c.protocol);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error();
      EXPECT_EQ(got->control_path, "windows_to_" + c.remote->platform) << c.what;
    } else {
      EXPECT_EQ(got ? std::string("accepted") : got.error(), c.error) << c.what;
    }
  }
  RemoteRuntime no_capture = local;
  no_capture.capture_ready = false;
  EXPECT_EQ(check_validation_peer(no_capture, mac, protocol(1, 6)).error(), "ERR_PERMISSION_LOCAL_CAPTURE");
}

TEST_F(Validation, StartNeedsTheRoutedAuthenticatedSession) {
  TransportSession s = good_session();
  EXPECT_EQ(start_interop_validation_body(*state_, s.session_id).error(), "ERR_VALIDATION_NOT_ACTIVE");
  control(s, false, false);
  EXPECT_EQ(start_interop_validation_body(*state_, s.session_id).error(), "ERR_VALIDATION_NOT_ACTIVE");
  control(s, false, true);  // an armed edge is enough
  EXPECT_EQ(start_interop_validation_body(*state_, "ffff").error(), "ERR_VALIDATION_NOT_ACTIVE");
  world_->sessions[s.session_id].state = TransportSessionState::Authenticating;
  EXPECT_EQ(start_interop_validation_body(*state_, s.session_id).error(), "ERR_VALIDATION_NO_SESSION");
  world_->sessions[s.session_id] = s;
  world_->sessions[s.session_id].generation.reset();
  EXPECT_EQ(start_interop_validation_body(*state_, s.session_id).error(), "ERR_VALIDATION_NO_EPOCH");
  world_->sessions[s.session_id].generation = s.generation;
  world_->sessions[s.session_id].protocol->minor = 5;
  EXPECT_EQ(start_interop_validation_body(*state_, s.session_id).error(), "ERR_VALIDATION_PROTOCOL_VERSION: required 1.6, got 1.5");
  EXPECT_EQ(interop_validation_status_body(*state_), InteropValidationStatus{}) << "a failed start changes nothing";
  EXPECT_EQ(events(), 0u);
  EXPECT_EQ(world_->hash_calls, 0) << "nothing hashes the executable before a run needs it";

  control(s, true);
  auto started = start_interop_validation_body(*state_, s.session_id);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->phase, ValidationPhase::Running);
  EXPECT_EQ(started->generation, s.generation);
  EXPECT_EQ(started->remote_name, "Mac mini");
  EXPECT_EQ(started->started_at_millis, clock_.unix_millis());
  EXPECT_EQ(started->metrics, s.metrics);
  EXPECT_EQ(events(), 1u);
  EXPECT_EQ(last_event(), validation_status_to_json(*started));
  EXPECT_EQ(start_interop_validation_body(*state_, s.session_id).error(), "ERR_VALIDATION_ALREADY_RUNNING");

  const auto json = validation_status_to_json(*started);
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"phase", "sessionId", "generation", "remoteName", "startedAtMillis", "elapsedSeconds",
                                            "requiredSeconds", "failure", "metrics", "lastRecoveryProbe"}));
  EXPECT_EQ(json["requiredSeconds"], 1800);
}

TEST_F(Validation, RunCompletesAtTheRequiredTimeEvenWithALateTick) {
  TransportSession s = good_session();
  control(s);
  ASSERT_TRUE(start_interop_validation_body(*state_, s.session_id));
  clock_.advance(std::chrono::milliseconds(10'900));
  world_->sessions[s.session_id].metrics->rtt_micros = 1200;
  ASSERT_TRUE(validation_tick(*state_));
  auto status = interop_validation_status_body(*state_);
  EXPECT_EQ(status.phase, ValidationPhase::Running);
  EXPECT_EQ(status.elapsed_seconds, 10u);
  EXPECT_EQ(status.metrics->rtt_micros, 1200u) << "each check refreshes the metrics";
  clock_.advance(std::chrono::seconds(1795));  // 1805.9 s: the tick came late
  ASSERT_TRUE(validation_tick(*state_));
  status = interop_validation_status_body(*state_);
  EXPECT_EQ(status.phase, ValidationPhase::Completed);
  EXPECT_EQ(status.elapsed_seconds, 1800u);
  EXPECT_EQ(status.failure, std::nullopt);
  EXPECT_EQ(events(), 3u);
  EXPECT_EQ(last_event()["phase"], "completed");
  EXPECT_FALSE(validation_tick(*state_)) << "an ended run is not checked again";
  EXPECT_EQ(events(), 3u);
}

TEST_F(Validation, FailedChecksInterruptTheRun) {
  struct Case {
    const char* what;
    std::function<void(World&, const TransportSession&)> change;
    const char* failure;
  };
  const std::vector<Case> cases = {
      {"reconnect", [](World& w, const TransportSession& s) { w.sessions[s.session_id].generation = "99999999aaaaaaaa"; },
       "ERR_VALIDATION_SESSION_RECONNECTED"},
      {"session closed", [](World& w, const TransportSession& s) { w.sessions[s.session_id].state = TransportSessionState::Closed; },
       "ERR_VALIDATION_SESSION_LOST"},
      {"another session routed", [](World& w, const TransportSession&) { w.sharing.session_id = "other"; },
       "ERR_VALIDATION_CONTROL_STOPPED"},
      {"neither active nor armed", [](World& w, const TransportSession&) { w.sharing.active = false; }, "ERR_VALIDATION_CONTROL_STOPPED"},
  };
  for (const auto& c : cases) {
    state_ = init_validation_state(&app_, ports(), std::nullopt, &clock_);
    TransportSession s = good_session();
    control(s);
    ASSERT_TRUE(start_interop_validation_body(*state_, s.session_id)) << c.what;
    clock_.advance(std::chrono::seconds(3));
    c.change(*world_, s);
    ASSERT_TRUE(validation_tick(*state_)) << c.what;
    auto status = interop_validation_status_body(*state_);
    EXPECT_EQ(status.phase, ValidationPhase::Interrupted) << c.what;
    EXPECT_EQ(status.failure, c.failure) << c.what;
    EXPECT_EQ(status.elapsed_seconds, 3u) << c.what;
    EXPECT_EQ(status.metrics, s.metrics) << c.what << ": the metrics of the last good check stay";
  }
}

TEST_F(Validation, StopCancelsARunAndStillEmitsWhenIdle) {
  auto idle = stop_interop_validation_body(*state_);
  ASSERT_TRUE(idle);
  EXPECT_EQ(*idle, InteropValidationStatus{});
  EXPECT_EQ(events(), 1u) << "a stop while idle still emits";

  TransportSession s = good_session();
  control(s);
  ASSERT_TRUE(start_interop_validation_body(*state_, s.session_id));
  clock_.advance(std::chrono::milliseconds(42'500));
  auto stopped = stop_interop_validation_body(*state_);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->phase, ValidationPhase::Cancelled);
  EXPECT_EQ(stopped->failure, "ERR_VALIDATION_USER_CANCELLED");
  EXPECT_EQ(stopped->elapsed_seconds, 42u);
  EXPECT_FALSE(validation_tick(*state_));
  EXPECT_EQ(stop_interop_validation_body(*state_).value(), *stopped) << "a second stop changes nothing";

  // A new run may follow and replaces everything of the last one.
  (**state_->guarded.lock()).status.last_recovery_probe = RecoveryProbeResult{1, 2, 3, true, "ERR_VALIDATION_RECOVERY_OK"};
  auto again = start_interop_validation_body(*state_, s.session_id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->failure, std::nullopt);
  EXPECT_EQ(again->elapsed_seconds, 0u);
  EXPECT_EQ(again->last_recovery_probe, std::nullopt);
}

TEST_F(Validation, WatchdogAsleepWhileIdleWakesForARunThatStarts) {
  base::Runtime rt(1);
  state_ = init_validation_state(&app_, ports(), rt.executor(), &clock_);
  TransportSession s = good_session();
  control(s);
  for (int run = 0; run < 2; ++run) {
    const size_t before = events();
    ASSERT_TRUE(start_interop_validation_body(*state_, s.session_id));
    // The start's own event, then the watchdog's check of the run.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (events() < before + 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(events(), before + 2) << "run " << run;
    ASSERT_TRUE(stop_interop_validation_body(*state_));
  }
  state_->stop.request();
}

TEST_F(Validation, ReportCarriesThePeerAndFailsOnAHashError) {
  auto bare = interop_validation_report_body(*state_);
  ASSERT_TRUE(bare) << bare.error();
  auto json = validation_report_to_json(*bare);
  EXPECT_EQ(json["schemaVersion"], 3);
  EXPECT_EQ(json["appVersion"], "2.10.1");
  EXPECT_EQ(json["executableSha256"], std::string(64, 'a'));
  EXPECT_EQ(json["phase"], "idle");
  EXPECT_EQ(json["localRuntime"], (base::json::Value{{"platform", "windows"}, {"architecture", "x86_64"}, {"captureReady", true},
                                                     {"injectionReady", true}}));
  EXPECT_TRUE(json["remoteRuntime"].is_null());
  EXPECT_TRUE(json["controlPath"].is_null());
  EXPECT_TRUE(json["protocol"].is_null());

  TransportSession s = good_session();
  control(s);
  ASSERT_TRUE(start_interop_validation_body(*state_, s.session_id));
  clock_.advance(std::chrono::seconds(5));
  auto report = interop_validation_report_body(*state_);
  ASSERT_TRUE(report);
  json = validation_report_to_json(*report);
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "appVersion", "executableSha256", "generatedAtMillis", "phase", "remoteName",
                                            "localRuntime", "remoteRuntime", "controlPath", "protocol", "elapsedSeconds", "requiredSeconds",
                                            "failure", "metrics", "recoveryProbe"}));
  EXPECT_EQ(json["generatedAtMillis"], clock_.unix_millis());
  EXPECT_EQ(json["controlPath"], "windows_to_macos");
  EXPECT_EQ(json["remoteRuntime"]["architecture"], "aarch64");
  EXPECT_EQ(json["protocol"]["minor"], 6);
  EXPECT_EQ(world_->hash_calls, 1) << "the hash is computed once";

  // A hash that failed fails every report, whatever the phase.
  world_->hash = base::fail("ERR_VALIDATION_READ_EXE");
  auto failing = init_validation_state(&app_, ports(), std::nullopt, &clock_);
  EXPECT_EQ(interop_validation_report_body(*failing).error(), "ERR_VALIDATION_READ_EXE");
  control(s);
  ASSERT_TRUE(start_interop_validation_body(*failing, s.session_id));
  EXPECT_EQ(interop_validation_report_body(*failing).error(), "ERR_VALIDATION_READ_EXE");
}

TEST(ValidationHash, FileDigestAndItsErrors) {
  testing::TempDir dir;
  {
    std::ofstream(dir / "abc") << "abc";
    std::ofstream big(dir / "big", std::ios::binary);
    big << std::string(200'000, 'x');  // several read blocks
  }
  EXPECT_EQ(hash_file_sha256((dir / "abc").string()).value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hash_file_sha256((dir / "big").string()).value().size(), 64u);
  EXPECT_EQ(hash_file_sha256((dir / "missing").string()).error(), "ERR_VALIDATION_READ_EXE");
  EXPECT_EQ(hash_file_sha256(dir.path().string()).error(), "ERR_VALIDATION_HASH_EXE") << "a folder opens but cannot be read";

  auto sim = platform::sim::install_sim_platform();
  sim.process->exe_ = std::nullopt;
  EXPECT_EQ(hash_running_executable().error(), "ERR_VALIDATION_LOCATE_EXE");
  sim.process->exe_ = (dir / "abc").string();
  EXPECT_EQ(hash_running_executable().value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  platform::reset();
}

TEST_F(Validation, PoisonedStateFailsStartAndStopAndFallsBackElsewhere) {
  TransportSession s = good_session();
  control(s);
  ASSERT_TRUE(start_interop_validation_body(*state_, s.session_id));
  state_->guarded.poison_for_test();
  EXPECT_EQ(start_interop_validation_body(*state_, s.session_id).error(), "ERR_VALIDATION_LOCKED");
  EXPECT_EQ(stop_interop_validation_body(*state_).error(), "ERR_VALIDATION_LOCKED");
  EXPECT_EQ(interop_validation_status_body(*state_), InteropValidationStatus{});
  EXPECT_FALSE(validation_tick(*state_));
  auto report = interop_validation_report_body(*state_);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->status.phase, ValidationPhase::Idle);
  EXPECT_FALSE(report->peer);
  EXPECT_EQ(events(), 1u);
}

class RecoveryProbe : public Validation {
 protected:
  base::Result<RecoveryProbeResult> probe(const std::string& id) { return rt_.block_on(run_recovery_probe_body(state_, id)); }
  base::Runtime rt_{1};
};

TEST_F(RecoveryProbe, QuickRecoveryIsWithinOneSecond) {
  TransportSession s = good_session();
  control(s);
  const base::Instant start = clock_.now();
  // The session is gone at once; the sharing route lets go after 0.8 s.
  world_->on_sleep = [this, start, id = s.session_id](World& w) {
    std::lock_guard lock(w.mutex);
    w.sessions.erase(id);
    if (clock_.now() - start >= std::chrono::milliseconds(800)) {
      w.remote_control = false;
      w.sharing = SharingView{};
    }
  };
  const uint64_t started_at = clock_.unix_millis();
  auto result = probe(s.session_id);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(world_->closed, std::vector<std::string>{s.session_id});
  EXPECT_EQ(result->started_at_millis, started_at);
  EXPECT_EQ(result->session_transition_millis, 10u);
  EXPECT_EQ(result->local_recovery_millis, 800u);
  EXPECT_TRUE(result->within_one_second);
  EXPECT_EQ(result->detail, "ERR_VALIDATION_RECOVERY_OK");
  EXPECT_EQ(interop_validation_status_body(*state_).last_recovery_probe, *result);
  ASSERT_EQ(events(), 1u);
  EXPECT_EQ(last_event()["lastRecoveryProbe"], recovery_probe_to_json(*result));
}

TEST_F(RecoveryProbe, LingeringRouteIsSlow) {
  TransportSession s = good_session();
  control(s);
  const base::Instant start = clock_.now();
  world_->on_sleep = [this, start, id = s.session_id](World& w) {
    std::lock_guard lock(w.mutex);
    if (clock_.now() - start >= std::chrono::milliseconds(300)) w.sessions.erase(id);
    // The capture flag drops, but the sharing service still routes the session.
    w.remote_control = false;
  };
  auto result = probe(s.session_id);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->local_recovery_millis, std::nullopt);
  EXPECT_EQ(result->session_transition_millis, 300u);
  EXPECT_FALSE(result->within_one_second);
  EXPECT_EQ(result->detail, "ERR_VALIDATION_RECOVERY_SLOW");
  EXPECT_EQ(clock_.now() - start, std::chrono::milliseconds(1500)) << "the probe gives up after 1.5 s";
}

// A session that redials and authenticates again between two rounds keeps its id and record;
// that its connection is another one is the transition the probe looks for.
TEST_F(RecoveryProbe, AReconnectBetweenRoundsIsTheSessionsTransition) {
  TransportSession s = good_session();
  world_->connections[s.session_id] = std::make_shared<int>(1);
  state_ = init_validation_state(&app_, ports(), std::nullopt, &clock_);
  control(s);
  const base::Instant start = clock_.now();
  world_->on_sleep = [this, start, id = s.session_id](World& w) {
    std::lock_guard lock(w.mutex);
    if (clock_.now() - start == std::chrono::milliseconds(20)) w.connections[id] = std::make_shared<int>(2);
  };
  auto result = probe(s.session_id);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->session_transition_millis, 20u);
  EXPECT_EQ(result->local_recovery_millis, std::nullopt) << "the route still names the session";
}

TEST_F(RecoveryProbe, RefusesWithoutControlOrSession) {
  TransportSession s = good_session();
  EXPECT_EQ(probe(s.session_id).error(), "ERR_VALIDATION_NOT_CONTROLLING");
  control(s, false, true);
  EXPECT_EQ(probe(s.session_id).error(), "ERR_VALIDATION_NOT_CONTROLLING") << "an armed edge is not control";
  control(s);
  world_->sessions.clear();
  EXPECT_EQ(probe(s.session_id).error(), "ERR_VALIDATION_NO_SESSION");
  control(s);
  world_->close_error = "ERR_TRANSPORT_ACTIVE_SESSION_LOCKED";
  EXPECT_EQ(probe(s.session_id).error(), "ERR_TRANSPORT_ACTIVE_SESSION_LOCKED");
  EXPECT_EQ(events(), 0u);
}

}  // namespace
}  // namespace danvelo::validation
