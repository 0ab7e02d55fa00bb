#include "input/capture_service.h"

#include <system_error>

#include "base/thread.h"
#include "diagnostics/log.h"
#include "input/capture_drain.h"
#include "input/capture_emergency.h"
#include "input/capture_hook.h"
#include "platform/capture.h"
#include "platform/desktop.h"

namespace danvelo::input {
namespace {

constexpr const char* kStatePoisoned = "capture service state is poisoned";
constexpr const char* kSinkPoisoned = "capture forwarder state is poisoned";
constexpr const char* kSinkMissing = "remote input forwarder is unavailable";

std::atomic<int64_t> g_startup_timeout_ms{kCaptureStartupTimeout.count()};

std::optional<std::string> read_last_error(LastErrorCell& cell) {
  auto guard = cell.lock();
  if (!guard) return std::nullopt;
  return **guard;
}

base::Result<CaptureThread> spawn_capture_thread(std::string name, std::function<void()> body) {
  CaptureThread t;
  t.exit = std::make_shared<CaptureThread::Exit>();
  try {
    t.thread = base::spawn_named(std::move(name), [exit = t.exit, body = std::move(body)] {
      try {
        body();
      } catch (...) {
        exit->panicked.store(true);
      }
      exit->ended.store(true);
    });
  } catch (const std::system_error& e) {
    return base::fail(base::os_error_text(e.code().message(), e.code().value()));
  }
  return t;
}

// Enabling path of remote control, shared by the command and the forced switch.
void enable_remote_control() {
  CaptureHookShared& s = capture_shared();
  confine_cursor_at_current();
  s.loopback_active.store(false);
  if (!s.remote_control_active.load()) s.remote_generation.fetch_add(1);
  s.remote_control_active.store(true);
}

}  // namespace

bool CaptureThread::join() {
  if (thread.joinable()) thread.join();
  return !exit->panicked.load();
}

base::json::Value capture_status_json(const CaptureStatus& st) {
  base::json::Value v = base::json::Value::object();
  v["supported"] = st.supported;
  v["running"] = st.running;
  v["rawInputActive"] = st.raw_input_active;
  v["loopbackActive"] = st.loopback_active;
  v["remoteControlActive"] = st.remote_control_active;
  v["suppressionActive"] = st.suppression_active;
  v["capturedEvents"] = st.captured_events;
  v["injectedEvents"] = st.injected_events;
  v["forwardedEvents"] = st.forwarded_events;
  v["rawInputBatches"] = st.raw_input_batches;
  v["droppedEvents"] = st.dropped_events;
  v["emergencyReleases"] = st.emergency_releases;
  v["startedAtMillis"] = st.started_at_millis ? base::json::Value(*st.started_at_millis) : base::json::Value(nullptr);
  v["lastError"] = st.last_error ? base::json::Value(*st.last_error) : base::json::Value(nullptr);
  v["emergencyHotkey"] = st.emergency_hotkey;
  return v;
}

CaptureService::CaptureService()
    : captured_events(std::make_shared<std::atomic<uint64_t>>(0)),
      injected_events(std::make_shared<std::atomic<uint64_t>>(0)),
      forwarded_events(std::make_shared<std::atomic<uint64_t>>(0)),
      raw_input_batches(std::make_shared<std::atomic<uint64_t>>(0)),
      last_error(std::make_shared<LastErrorCell>()),
      sink(std::make_shared<SinkCell>()) {}

CaptureService::~CaptureService() {
  (void)stop_capture_service(*this);
  // A thread that could not be stopped (quit refused, poisoned state) is left to run on its
  // shared cells instead of ending the process.
  auto guard = state.lock_ignoring_poison();
  for (auto* t : {&guard->hook_thread, &guard->drain_thread})
    if (*t && (*t)->thread.joinable()) (*t)->thread.detach();
}

std::shared_ptr<CaptureService> new_capture_service() { return std::make_shared<CaptureService>(); }

base::Status install_capture_sink(CaptureService& service, std::shared_ptr<CaptureEventSink> sink) {
  if (!service.sink->store(sink)) return base::fail(kSinkPoisoned);
  capture_shared().sink.store(std::move(sink));
  return {};
}

CaptureStatus build_capture_status(CaptureService& service, const CaptureServiceState& state) {
  CaptureHookShared& s = capture_shared();
  CaptureStatus st;
  st.running = state.hook_thread && !state.hook_thread->ended();
  st.raw_input_active = s.raw_input_active.load();
  st.loopback_active = s.loopback_active.load();
  st.remote_control_active = s.remote_control_active.load();
  st.suppression_active = s.suppression_active.load();
  st.captured_events = service.captured_events->load();
  st.injected_events = service.injected_events->load();
  st.forwarded_events = service.forwarded_events->load();
  st.raw_input_batches = service.raw_input_batches->load();
  st.dropped_events = s.dropped_events.load();
  st.emergency_releases = s.emergency_releases.load();
  st.started_at_millis = state.started_at_millis;
  st.last_error = read_last_error(*service.last_error);
  return st;
}

base::Result<CaptureStatus> start_capture_service(CaptureService& service) {
  auto guard = service.state.lock();
  if (!guard) return base::fail(kStatePoisoned);
  CaptureServiceState& state = **guard;
  CaptureHookShared& s = capture_shared();

  if (state.hook_thread) {
    if (!state.hook_thread->ended()) return build_capture_status(service, state);
    std::optional<CaptureThread> ended = std::exchange(state.hook_thread, std::nullopt);
    ended->join();
    reset_capture_shared_state();
    if (state.drain_thread) {
      std::exchange(state.drain_thread, std::nullopt)->join();
    }
    state.hook_thread_id.reset();
    state.started_at_millis.reset();
  }

  for (auto* counter : {&service.captured_events, &service.injected_events, &service.forwarded_events, &service.raw_input_batches})
    (*counter)->store(0);
  if (auto e = service.last_error->lock()) (**e).reset();

  auto [sender, receiver] = make_capture_queue(kCaptureQueueCapacity);
  s.event_sender.store(std::move(sender));

  s.suppression_active.store(false);
  s.loopback_active.store(false);
  s.remote_control_active.store(false);
  s.raw_input_active.store(false);
  s.dropped_events.store(0);
  s.emergency_releases.store(0);
  if (auto d = s.escape_detector.lock()) **d = EscapeDetector{};

  auto startup = std::make_shared<StartupChannel>();
  auto thread_id = std::make_shared<std::atomic<uint32_t>>(0);
  auto hook = spawn_capture_thread("danvelo-input-capture", [startup, last_error = service.last_error, thread_id,
                                                             batches = service.raw_input_batches] {
    input_hook_thread_main(startup, last_error, thread_id, batches);
  });
  if (!hook) {
    reset_capture_shared_state();
    return base::fail("failed to spawn input hook thread: " + hook.error());
  }

  StartupReport report;
  auto wait = startup->receive_for(std::chrono::milliseconds(g_startup_timeout_ms.load()), report);
  startup->close_receiver();
  if (wait == StartupChannel::Wait::Received) {
    if (auto* text = std::get_if<std::string>(&report)) {
      reset_capture_shared_state();
      hook->join();
      return base::fail(*text);
    }
  } else {
    reset_capture_shared_state();
    uint32_t id = thread_id->load();
    bool posted = id != 0 && platform::capture_backend()->post_quit(id).has_value();
    if (posted || hook->ended()) {
      hook->join();
    } else {
      state.hook_thread = std::move(*hook);
      state.hook_thread_id = id != 0 ? std::optional<uint32_t>(id) : std::nullopt;
    }
    return base::fail(std::string("input hook startup timed out: ") +
                      (wait == StartupChannel::Wait::TimedOut ? "timed out waiting on channel"
                                                              : "channel is empty and sending half is closed"));
  }
  uint32_t reported_id = std::get<uint32_t>(report);

  auto drain = spawn_capture_thread(
      "danvelo-input-drain",
      [rx = std::shared_ptr<CaptureReceiver>(std::move(receiver)),
       counters = DrainCounters{service.captured_events, service.injected_events, service.forwarded_events},
       last_error = service.last_error, sink = service.sink] { input_drain_thread_main(rx, counters, last_error, sink); });
  if (!drain) {
    (void)platform::capture_backend()->post_quit(reported_id);
    hook->join();
    reset_capture_shared_state();
    return base::fail("failed to spawn input drain thread: " + drain.error());
  }

  state.hook_thread_id = reported_id;
  state.hook_thread = std::move(*hook);
  state.drain_thread = std::move(*drain);
  state.started_at_millis = platform::desktop()->clock->unix_millis();
  return build_capture_status(service, state);
}

base::Result<CaptureStatus> stop_capture_service(CaptureService& service) {
  auto guard = service.state.lock();
  if (!guard) return base::fail(kStatePoisoned);
  CaptureServiceState& state = **guard;
  stop_capture_modes();

  if (state.hook_thread) {
    CaptureThread hook = std::move(*state.hook_thread);
    state.hook_thread.reset();
    base::Status posted;
    bool join = hook.ended() || !state.hook_thread_id;
    if (!join) {
      posted = platform::capture_backend()->post_quit(*state.hook_thread_id);
      join = posted.has_value();
    }
    if (!join) {
      state.hook_thread = std::move(hook);
      return base::fail("failed to stop input hook thread: " + posted.error());
    }
    if (!hook.join()) return base::fail("input hook thread panicked");
  }

  reset_capture_shared_state();

  if (state.drain_thread) {
    CaptureThread drain = std::move(*state.drain_thread);
    state.drain_thread.reset();
    if (!drain.join()) return base::fail("input drain thread panicked");
  }
  state.hook_thread_id.reset();
  state.started_at_millis.reset();
  return build_capture_status(service, state);
}

// GCC 12 warns falsely about the optional text of a status built here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
CaptureStatus capture_status_snapshot(CaptureService& service) {
  auto guard = service.state.lock();
  if (!guard) {
    CaptureHookShared& s = capture_shared();
    CaptureStatus st;
    st.captured_events = service.captured_events->load();
    st.injected_events = service.injected_events->load();
    st.forwarded_events = service.forwarded_events->load();
    st.raw_input_batches = service.raw_input_batches->load();
    st.dropped_events = s.dropped_events.load();
    st.emergency_releases = s.emergency_releases.load();
    st.last_error.emplace(kStatePoisoned);
    return st;
  }
  return build_capture_status(service, **guard);
}
#pragma GCC diagnostic pop

base::Result<CaptureStatus> set_local_loopback(CaptureService& service, bool enabled) {
  auto guard = service.state.lock();
  if (!guard) return base::fail(kStatePoisoned);
  CaptureServiceState& state = **guard;
  CaptureHookShared& s = capture_shared();
  if (enabled) {
    bool running = state.hook_thread && !state.hook_thread->ended();
    if (!running || !s.raw_input_active.load()) return base::fail("start input capture before enabling local loopback");
    s.remote_control_active.store(false);
    s.loopback_active.store(true);
  } else {
    s.loopback_active.store(false);
  }
  update_suppression();
  return build_capture_status(service, state);
}

base::Result<CaptureStatus> set_remote_control_capture(CaptureService& service, bool enabled) {
  auto guard = service.state.lock();
  if (!guard) return base::fail(kStatePoisoned);
  CaptureServiceState& state = **guard;
  CaptureHookShared& s = capture_shared();
  if (enabled) {
    bool running = state.hook_thread && !state.hook_thread->ended();
    if (!running || !s.raw_input_active.load()) return base::fail("start input capture before enabling remote control");
    if (!service.sink->get()) return base::fail(kSinkMissing);
    enable_remote_control();
  } else {
    s.remote_control_active.store(false);
    free_cursor();
    release_modifier_keys();
  }
  update_suppression();
  return build_capture_status(service, state);
}

void capture_force_enable_remote_control() {
  diagnostics::log_line("capture", "event=force_enable_remote_control");
  enable_remote_control();
  update_suppression();
}

void capture_force_disable_remote_control() {
  diagnostics::log_line("capture", "event=force_disable_remote_control");
  capture_shared().remote_control_active.store(false);
  free_cursor();
  release_modifier_keys();
  update_suppression();
}

void set_capture_startup_timeout_for_test(std::chrono::milliseconds timeout) { g_startup_timeout_ms.store(timeout.count()); }

}  // namespace danvelo::input
