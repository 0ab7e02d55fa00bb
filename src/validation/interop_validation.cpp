#include "validation/interop_validation.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/async_timer.h"
#include "crypto/sha256.h"
#include "diagnostics/log.h"
#include "input/capture_shared.h"
#include "platform/platform.h"

// GCC 12 misreads the coroutine frame's own allocator as a mismatch once a coroutine is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace danvelo::validation {
namespace {

using base::json::Value;
using transport::ProtocolInfo;
using transport::RemoteRuntime;
using transport::TransportMetrics;
using transport::TransportSession;

constexpr size_t kHashBlock = 65'536;
constexpr auto kProbeRound = std::chrono::milliseconds(10);
constexpr auto kProbeWindow = std::chrono::milliseconds(1500);
constexpr uint64_t kProbeTargetMillis = 1000;

template <class T>
Value optional_value(const std::optional<T>& v) {
  return v ? Value(*v) : Value(nullptr);
}

Value runtime_json(const RemoteRuntime& r) {
  Value v = Value::object();
  v["platform"] = r.platform;
  v["architecture"] = r.architecture;
  v["captureReady"] = r.capture_ready;
  v["injectionReady"] = r.injection_ready;
  return v;
}

Value protocol_json(const ProtocolInfo& p) {
  Value v = Value::object();
  v["major"] = p.major;
  v["minor"] = p.minor;
  v["capabilities"] = p.capabilities;
  return v;
}

// Whole seconds from `from` to `to`; 0 when the clock went backwards.
uint64_t whole_seconds(base::Instant from, base::Instant to) {
  if (to < from) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

uint64_t whole_millis(base::Instant from, base::Instant to) {
  if (to < from) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// The blocking pool of the executable hash. Never destroyed: a hash may still run when the
// process ends.
asio::thread_pool& hash_pool() {
  static asio::thread_pool* pool = new asio::thread_pool(1);
  return *pool;
}

base::Task<void> timer_sleep(std::chrono::milliseconds d) { (void)co_await base::sleep_for(d); }

}  // namespace

std::string_view phase_json_name(ValidationPhase phase) {
  switch (phase) {
    case ValidationPhase::Idle: return "idle";
    case ValidationPhase::Running: return "running";
    case ValidationPhase::Completed: return "completed";
    case ValidationPhase::Interrupted: return "interrupted";
    case ValidationPhase::Cancelled: return "cancelled";
  }
  return "idle";
}

Value recovery_probe_to_json(const RecoveryProbeResult& r) {
  Value v = Value::object();
  v["startedAtMillis"] = r.started_at_millis;
  v["localRecoveryMillis"] = optional_value(r.local_recovery_millis);
  v["sessionTransitionMillis"] = optional_value(r.session_transition_millis);
  v["withinOneSecond"] = r.within_one_second;
  v["detail"] = r.detail;
  return v;
}

Value validation_status_to_json(const InteropValidationStatus& s) {
  Value v = Value::object();
  v["phase"] = std::string(phase_json_name(s.phase));
  v["sessionId"] = optional_value(s.session_id);
  v["generation"] = optional_value(s.generation);
  v["remoteName"] = optional_value(s.remote_name);
  v["startedAtMillis"] = optional_value(s.started_at_millis);
  v["elapsedSeconds"] = s.elapsed_seconds;
  v["requiredSeconds"] = s.required_seconds;
  v["failure"] = optional_value(s.failure);
  v["metrics"] = s.metrics ? transport::transport_metrics_json(*s.metrics) : Value(nullptr);
  v["lastRecoveryProbe"] = s.last_recovery_probe ? recovery_probe_to_json(*s.last_recovery_probe) : Value(nullptr);
  return v;
}

Value validation_report_to_json(const InteropValidationReport& r) {
  const auto& s = r.status;
  Value v = Value::object();
  v["schemaVersion"] = kReportSchemaVersion;
  v["appVersion"] = diagnostics::kAppVersion;
  v["executableSha256"] = r.executable_sha256;
  v["generatedAtMillis"] = r.generated_at_millis;
  v["phase"] = std::string(phase_json_name(s.phase));
  v["remoteName"] = optional_value(s.remote_name);
  v["localRuntime"] = runtime_json(r.peer ? r.peer->local_runtime : r.local_runtime);
  v["remoteRuntime"] = r.peer ? runtime_json(r.peer->remote_runtime) : Value(nullptr);
  v["controlPath"] = r.peer ? Value(r.peer->control_path) : Value(nullptr);
  v["protocol"] = r.peer ? protocol_json(r.peer->protocol) : Value(nullptr);
  v["elapsedSeconds"] = s.elapsed_seconds;
  v["requiredSeconds"] = s.required_seconds;
  v["failure"] = optional_value(s.failure);
  v["metrics"] = s.metrics ? transport::transport_metrics_json(*s.metrics) : Value(nullptr);
  v["recoveryProbe"] = s.last_recovery_probe ? recovery_probe_to_json(*s.last_recovery_probe) : Value(nullptr);
  return v;
}

RemoteRuntime local_validation_runtime() { return RemoteRuntime{"windows", "x86_64", true, true}; }

bool is_supported_runtime(const RemoteRuntime& r) {
  if (r.platform == "windows") return r.architecture == "x86_64";
  if (r.platform == "macos") return r.architecture == "x86_64" || r.architecture == "aarch64";
  return false;
}

base::Result<PeerRecord> check_validation_peer(const RemoteRuntime& local, const std::optional<RemoteRuntime>& remote,
                                               const std::optional<ProtocolInfo>& protocol) {
  if (!remote) return base::fail("ERR_VALIDATION_NO_REMOTE_RUNTIME");
  if (!protocol) return base::fail("ERR_VALIDATION_NO_PROTOCOL");
  if (protocol->major != kRequiredMajor || protocol->minor < kRequiredMinor)
    return base::fail(fmt::format("ERR_VALIDATION_PROTOCOL_VERSION: required {}.{}, got {}.{}", kRequiredMajor, kRequiredMinor,
                                  protocol->major, protocol->minor));
  std::vector<std::string_view> missing;
  for (std::string_view name : kRequiredCapabilities) {
    bool found = false;
    for (const auto& have : protocol->capabilities) found = found || have == name;
    if (!found) missing.push_back(name);
  }
  if (!missing.empty()) return base::fail(fmt::format("ERR_VALIDATION_MISSING_CAPABILITIES: {}", fmt::join(missing, ", ")));
  if (!is_supported_runtime(local) || !is_supported_runtime(*remote))
    return base::fail(fmt::format("ERR_VALIDATION_UNSUPPORTED_RUNTIME: local {} {} -> remote {} {}", local.platform, local.architecture,
                                  remote->platform, remote->architecture));
  if (!local.capture_ready) return base::fail("ERR_PERMISSION_LOCAL_CAPTURE");
  if (!remote->injection_ready) return base::fail("ERR_PERMISSION_REMOTE_INJECTION");
  return PeerRecord{local, *remote, fmt::format("{}_to_{}", local.platform, remote->platform), *protocol};
}

base::Result<std::string> hash_file_sha256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail("ERR_VALIDATION_READ_EXE");
  crypto::Sha256Hasher hasher;
  std::vector<uint8_t> block(kHashBlock);
  bool failed = false;
  for (;;) {
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    hasher.update(std::span<const uint8_t>(block.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  if (failed) return base::fail("ERR_VALIDATION_HASH_EXE");
  auto digest = hasher.finalize();
  std::string hex;
  hex.reserve(64);
  for (uint8_t b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

base::Result<std::string> hash_running_executable() {
  auto path = platform::process().executable_path();
  if (!path || path->empty()) return base::fail("ERR_VALIDATION_LOCATE_EXE");
  return hash_file_sha256(*path);
}

ValidationState::ValidationState(runtime::AppHandle* app_handle, ValidationPorts p, const base::Clock* c)
    : app(app_handle), ports(std::move(p)), clock(c ? *c : base::system_clock()) {}

SharingView ValidationState::sharing_view() const { return ports.sharing_snapshot ? ports.sharing_snapshot() : SharingView{}; }

bool ValidationState::remote_control_capture() const {
  if (ports.remote_control_capture) return ports.remote_control_capture();
  return input::capture_shared().remote_control_active.load();
}

std::shared_future<base::Result<std::string>> ValidationState::executable_hash() {
  std::call_once(hash_once_, [this] {
    auto hash = ports.hash_executable ? ports.hash_executable : std::function<base::Result<std::string>()>(hash_running_executable);
    auto promise = std::make_shared<std::promise<base::Result<std::string>>>();
    hash_ = promise->get_future().share();
    asio::post(hash_pool(), [hash, promise] { promise->set_value(hash()); });
  });
  return hash_;
}

ValidationHandle init_validation_state(runtime::AppHandle* app, ValidationPorts ports, std::optional<base::Executor> executor,
                                       const base::Clock* clock) {
  auto state = std::make_shared<ValidationState>(app, std::move(ports), clock);
  if (executor) asio::co_spawn(*executor, validation_watchdog(state), asio::detached);
  return state;
}

void emit_validation_status(ValidationState& state, const InteropValidationStatus& status) {
  if (!state.app) return;
  (void)state.app->events().emit(kValidationEvent, validation_status_to_json(status));
}

base::Result<InteropValidationStatus> start_interop_validation_body(ValidationState& state, const std::string& session_id) {
  SharingView sharing = state.sharing_view();
  if (sharing.session_id != session_id || !(sharing.active || sharing.edge_armed)) return base::fail("ERR_VALIDATION_NOT_ACTIVE");
  auto session = state.ports.find_authenticated_session ? state.ports.find_authenticated_session(session_id) : std::nullopt;
  if (!session) return base::fail("ERR_VALIDATION_NO_SESSION");
  if (!session->generation) return base::fail("ERR_VALIDATION_NO_EPOCH");
  InteropValidationStatus copy;
  {
    auto guard = state.guarded.lock();
    if (!guard) return base::fail("ERR_VALIDATION_LOCKED");
    auto& g = **guard;
    if (g.status.phase == ValidationPhase::Running) return base::fail("ERR_VALIDATION_ALREADY_RUNNING");
    auto peer = check_validation_peer(local_validation_runtime(), session->remote_runtime, session->protocol);
    if (!peer) return base::fail(peer.error());
    g.peer = std::move(*peer);
    g.status = InteropValidationStatus{};
    g.status.phase = ValidationPhase::Running;
    g.status.session_id = session_id;
    g.status.generation = session->generation;
    g.status.remote_name = session->remote_name;
    g.status.started_at_millis = state.clock.unix_millis();
    g.status.metrics = session->metrics;
    g.started = state.clock.now();
    copy = g.status;
  }
  // The report will need the hash; start it now, off the caller's thread.
  (void)state.executable_hash();
  state.started_wake->notify_all();
  emit_validation_status(state, copy);
  return copy;
}

base::Result<InteropValidationStatus> stop_interop_validation_body(ValidationState& state) {
  InteropValidationStatus copy;
  {
    auto guard = state.guarded.lock();
    if (!guard) return base::fail("ERR_VALIDATION_LOCKED");
    auto& g = **guard;
    if (g.status.phase == ValidationPhase::Running) {
      g.status.elapsed_seconds = g.started ? whole_seconds(*g.started, state.clock.now()) : 0;
      g.status.phase = ValidationPhase::Cancelled;
      g.status.failure = "ERR_VALIDATION_USER_CANCELLED";
      g.started.reset();
    }
    copy = g.status;
  }
  emit_validation_status(state, copy);
  return copy;
}

InteropValidationStatus interop_validation_status_body(ValidationState& state) {
  auto guard = state.guarded.lock();
  if (!guard) return InteropValidationStatus{};
  return (*guard)->status;
}

base::Result<InteropValidationReport> interop_validation_report_body(ValidationState& state) {
  InteropValidationReport report;
  report.local_runtime = local_validation_runtime();
  {
    auto guard = state.guarded.lock();
    if (guard) {
      report.status = (*guard)->status;
      report.peer = (*guard)->peer;
    }
  }
  auto hash = state.executable_hash().get();
  if (!hash) return base::fail(hash.error());
  report.executable_sha256 = *hash;
  report.generated_at_millis = state.clock.unix_millis();
  return report;
}

base::Result<TransportMetrics> check_validation_session(ValidationState& state, const std::string& session_id,
                                                        const std::string& generation) {
  auto session = state.ports.find_authenticated_session ? state.ports.find_authenticated_session(session_id) : std::nullopt;
  if (!session) return base::fail("ERR_VALIDATION_SESSION_LOST");
  if (session->generation != generation) return base::fail("ERR_VALIDATION_SESSION_RECONNECTED");
  SharingView sharing = state.sharing_view();
  if (sharing.session_id != session_id || !(sharing.active || sharing.edge_armed)) return base::fail("ERR_VALIDATION_CONTROL_STOPPED");
  return session->metrics.value_or(TransportMetrics{});
}

void advance_validation(InteropValidationStatus& status, uint64_t elapsed_seconds, const base::Result<TransportMetrics>& check) {
  status.elapsed_seconds = std::min(status.required_seconds, elapsed_seconds);
  if (!check) {
    status.phase = ValidationPhase::Interrupted;
    status.failure = check.error();
    return;
  }
  status.metrics = *check;
  if (elapsed_seconds >= status.required_seconds) status.phase = ValidationPhase::Completed;
}

bool validation_tick(ValidationState& state) {
  std::string session_id, generation;
  uint64_t elapsed = 0;
  {
    auto guard = state.guarded.lock();
    if (!guard) return false;
    const auto& g = **guard;
    if (g.status.phase != ValidationPhase::Running || !g.status.session_id || !g.status.generation || !g.started) return false;
    session_id = *g.status.session_id;
    generation = *g.status.generation;
    elapsed = whole_seconds(*g.started, state.clock.now());
  }
  auto check = check_validation_session(state, session_id, generation);
  InteropValidationStatus copy;
  {
    auto guard = state.guarded.lock();
    if (!guard) return false;
    auto& g = **guard;
    // A stop or a new start in the meantime wins.
    if (g.status.phase != ValidationPhase::Running || g.status.session_id != session_id || g.status.generation != generation) return false;
    advance_validation(g.status, elapsed, check);
    if (g.status.phase != ValidationPhase::Running) g.started.reset();
    copy = g.status;
  }
  emit_validation_status(state, copy);
  return true;
}

namespace {

bool validation_running(ValidationState& state) {
  auto guard = state.guarded.lock();
  return guard && (*guard)->status.phase == ValidationPhase::Running;
}

}  // namespace

base::Task<void> validation_watchdog(std::weak_ptr<ValidationState> weak) {
  using namespace asio::experimental::awaitable_operators;
  base::StopFlag stop;
  std::shared_ptr<base::Notify> wake;
  if (auto state = weak.lock()) {
    stop = state->stop;
    wake = state->started_wake;
  } else {
    co_return;
  }
  for (;;) {
    const bool running = co_await base::wait_until_ready(*wake, stop, [&weak]() -> std::optional<bool> {
      auto state = weak.lock();
      if (!state) return std::nullopt;
      return validation_running(*state);
    });
    if (!running) co_return;
    base::PeriodicTimer timer(co_await asio::this_coro::executor, std::chrono::seconds(1), base::MissedTicks::Skip);
    for (;;) {
      auto ticked = co_await (timer.tick() || stop.wait());
      if (ticked.index() != 0 || !std::get<0>(ticked)) co_return;
      auto state = weak.lock();
      if (!state) co_return;
      (void)validation_tick(*state);
      if (!validation_running(*state)) break;
    }
  }
}

base::Task<base::Result<RecoveryProbeResult>> run_recovery_probe_body(ValidationHandle state, std::string session_id) {
  SharingView sharing = state->sharing_view();
  if (!sharing.active || sharing.session_id != session_id) co_return base::fail("ERR_VALIDATION_NOT_CONTROLLING");
  auto found = state->ports.find_session_snapshot ? state->ports.find_session_snapshot(session_id) : std::nullopt;
  if (!found) co_return base::fail("ERR_VALIDATION_NO_SESSION");
  RecoveryProbeResult result;
  result.started_at_millis = state->clock.unix_millis();
  const base::Instant start = state->clock.now();
  if (!state->ports.close_session_for_recovery_probe) co_return base::fail("ERR_VALIDATION_NO_SESSION");
  // A session that reconnects between two rounds keeps its id and record: the connection closed
  // here being no longer the session's is its transition too.
  const std::weak_ptr<const void> probed = state->ports.live_connection ? state->ports.live_connection(session_id) : nullptr;
  const bool watch_connection = !probed.expired();
  auto probed_connection_gone = [&] {
    if (!watch_connection) return false;
    auto was = probed.lock();
    return !was || state->ports.live_connection(session_id) != was;
  };
  if (auto closed = state->ports.close_session_for_recovery_probe(session_id); !closed) co_return base::fail(closed.error());
  auto sleep = state->ports.sleep ? state->ports.sleep : std::function<base::Task<void>(std::chrono::milliseconds)>(timer_sleep);
  for (;;) {
    const uint64_t t = whole_millis(start, state->clock.now());
    if (!result.local_recovery_millis) {
      SharingView now = state->sharing_view();
      if (!state->remote_control_capture() && now.session_id != session_id) result.local_recovery_millis = t;
    }
    if (!result.session_transition_millis) {
      if (!state->ports.find_session_snapshot(session_id) || probed_connection_gone()) result.session_transition_millis = t;
    }
    if (result.local_recovery_millis && result.session_transition_millis) break;
    if (state->clock.now() - start >= kProbeWindow) break;
    co_await sleep(kProbeRound);
  }
  result.within_one_second = result.local_recovery_millis && result.session_transition_millis &&
                             *result.local_recovery_millis <= kProbeTargetMillis && *result.session_transition_millis <= kProbeTargetMillis;
  result.detail = result.within_one_second ? "ERR_VALIDATION_RECOVERY_OK" : "ERR_VALIDATION_RECOVERY_SLOW";
  {
    auto guard = state->guarded.lock();
    if (guard) {
      (*guard)->status.last_recovery_probe = result;
      emit_validation_status(*state, (*guard)->status);
    }
  }
  co_return result;
}

}  // namespace danvelo::validation
