#pragma once
// Interop validation (managed state "validation"): checks once that the peer of the routed session
// speaks a recent enough protocol with the required capabilities on a supported platform pair, then
// watches that session every second until it has stayed healthy for 1800 s, is interrupted, or is
// cancelled. The report adds the program version and the SHA-256 of the running executable, which
// is computed on first need on a blocking pool (never during start-up). The recovery probe closes
// the controlled session and measures how fast control comes back.
//
// Lock order: the validation mutex is taken alone; the lookups through the ports (transport and
// sharing locks) run outside it. Events are emitted after unlocking, except the probe's.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/stop_flag.h"
#include "base/async.h"
#include "base/async_sync.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/poisonable_mutex.h"
#include "base/result.h"
#include "runtime/app_handle.h"
#include "transport/session_record.h"

namespace danvelo::validation {

inline constexpr uint64_t kRequiredSeconds = 1800;
inline constexpr uint16_t kRequiredMajor = 1;
inline constexpr uint16_t kRequiredMinor = 6;
inline constexpr uint32_t kReportSchemaVersion = 3;
inline constexpr std::string_view kValidationEvent = "interop-validation-changed";
inline constexpr std::string_view kValidationLogTarget = "validation";
// Checked and named in this order.
inline constexpr std::string_view kRequiredCapabilities[] = {"physical_hid_keys", "peer_runtime_summary", "input_applied_ack",
                                                             "pointer_edge_handoff", "trust_revocation"};

enum class ValidationPhase : uint8_t { Idle = 0, Running = 1, Completed = 2, Interrupted = 3, Cancelled = 4 };
std::string_view phase_json_name(ValidationPhase phase);

struct RecoveryProbeResult {
  uint64_t started_at_millis = 0;
  std::optional<uint64_t> local_recovery_millis;
  std::optional<uint64_t> session_transition_millis;
  bool within_one_second = false;
  std::string detail;
  bool operator==(const RecoveryProbeResult&) const = default;
};

struct InteropValidationStatus {
  ValidationPhase phase = ValidationPhase::Idle;
  std::optional<std::string> session_id;
  std::optional<std::string> generation;
  std::optional<std::string> remote_name;
  std::optional<uint64_t> started_at_millis;
  uint64_t elapsed_seconds = 0;
  uint64_t required_seconds = kRequiredSeconds;
  std::optional<std::string> failure;
  std::optional<transport::TransportMetrics> metrics;
  std::optional<RecoveryProbeResult> last_recovery_probe;
  bool operator==(const InteropValidationStatus&) const = default;
};

// The peer as it was checked by the last successful start.
struct PeerRecord {
  transport::RemoteRuntime local_runtime;
  transport::RemoteRuntime remote_runtime;
  std::string control_path;  // "windows_to_macos"
  transport::ProtocolInfo protocol;
};

struct InteropValidationReport {
  std::string executable_sha256;
  uint64_t generated_at_millis = 0;
  InteropValidationStatus status;
  transport::RemoteRuntime local_runtime;
  std::optional<PeerRecord> peer;
};

base::json::Value validation_status_to_json(const InteropValidationStatus& status);
base::json::Value recovery_probe_to_json(const RecoveryProbeResult& result);
base::json::Value validation_report_to_json(const InteropValidationReport& report);
inline base::json::Value to_json(const InteropValidationStatus& s) { return validation_status_to_json(s); }
inline base::json::Value to_json(const RecoveryProbeResult& r) { return recovery_probe_to_json(r); }
inline base::json::Value to_json(const InteropValidationReport& r) { return validation_report_to_json(r); }

// This build's own runtime toward peers: windows, x86_64, both ready.
transport::RemoteRuntime local_validation_runtime();
bool is_supported_runtime(const transport::RemoteRuntime& runtime);
// The first failure of the peer checks in their order, else the peer record.
base::Result<PeerRecord> check_validation_peer(const transport::RemoteRuntime& local, const std::optional<transport::RemoteRuntime>& remote,
                                               const std::optional<transport::ProtocolInfo>& protocol);

// The SHA-256 of a file as 64 lower-case hex digits: "ERR_VALIDATION_READ_EXE" when it cannot be
// opened, "ERR_VALIDATION_HASH_EXE" when a read fails.
base::Result<std::string> hash_file_sha256(const std::string& path);
// The same for the running executable; "ERR_VALIDATION_LOCATE_EXE" when its path is unknown.
base::Result<std::string> hash_running_executable();

// What validation reads of the sharing service.
struct SharingView {
  std::optional<std::string> session_id;
  bool active = false;
  bool edge_armed = false;
};

// The neighbours validation reads and acts on. Start-up fills them from the transport and the
// sharing service; tests script them.
struct ValidationPorts {
  // The authenticated session with that exact id, with fresh metrics; none otherwise.
  std::function<std::optional<transport::TransportSession>(std::string_view)> find_authenticated_session;
  // The authenticated session record with that id (the transport's find_session_snapshot).
  std::function<std::optional<transport::TransportSession>(std::string_view)> find_session_snapshot;
  std::function<base::Status(std::string_view)> close_session_for_recovery_probe;
  // The session's live connection, compared by identity; unset: the probe looks at the record only.
  std::function<std::shared_ptr<const void>(std::string_view)> live_connection;
  // Unset: no session routed, nothing active.
  std::function<SharingView()> sharing_snapshot;
  // The capture service's remote-control flag; unset: the process-wide capture flag.
  std::function<bool()> remote_control_capture;
  // Unset: hash_running_executable.
  std::function<base::Result<std::string>()> hash_executable;
  // The probe's pause between rounds; unset: a timer on the current executor.
  std::function<base::Task<void>(std::chrono::milliseconds)> sleep;
  // Kept for the state's whole life (the owner handles of its neighbours).
  std::vector<std::shared_ptr<void>> owners;
};

class ValidationState {
 public:
  ValidationState(runtime::AppHandle* app, ValidationPorts ports, const base::Clock* clock);
  ~ValidationState() { stop.request(); }

  runtime::AppHandle* const app;
  const ValidationPorts ports;
  const base::Clock& clock;

  struct Guarded {
    InteropValidationStatus status;
    std::optional<PeerRecord> peer;
    std::optional<base::Instant> started;
  };
  base::PoisonableMutex<Guarded> guarded;
  base::StopFlag stop;  // requested at shutdown: ends the watchdog at once
  // Notified when a run starts: the watchdog sleeps on it while nothing runs.
  std::shared_ptr<base::Notify> started_wake = std::make_shared<base::Notify>();

  SharingView sharing_view() const;
  bool remote_control_capture() const;
  // Starts the hash on the blocking pool the first time; later calls share its result.
  std::shared_future<base::Result<std::string>> executable_hash();

 private:
  std::once_flag hash_once_;
  std::shared_future<base::Result<std::string>> hash_;
};

using ValidationHandle = std::shared_ptr<ValidationState>;

// Creates the state and, with an executor, spawns the watchdog holding a weak reference.
ValidationHandle init_validation_state(runtime::AppHandle* app, ValidationPorts ports, std::optional<base::Executor> executor,
                                       const base::Clock* clock = &base::system_clock());

base::Result<InteropValidationStatus> start_interop_validation_body(ValidationState& state, const std::string& session_id);
base::Result<InteropValidationStatus> stop_interop_validation_body(ValidationState& state);
InteropValidationStatus interop_validation_status_body(ValidationState& state);
base::Result<InteropValidationReport> interop_validation_report_body(ValidationState& state);
void emit_validation_status(ValidationState& state, const InteropValidationStatus& status);

// The check of one running session: its fresh metrics, or why the run must end.
base::Result<transport::TransportMetrics> check_validation_session(ValidationState& state, const std::string& session_id,
                                                                   const std::string& generation);
// Folds one check into the status (elapsed capped at the required time).
void advance_validation(InteropValidationStatus& status, uint64_t elapsed_seconds,
                        const base::Result<transport::TransportMetrics>& check);
// One watchdog round; false when nothing was running.
bool validation_tick(ValidationState& state);
// While a run is going, ticks every second (the first at once, when the run starts); otherwise
// sleeps until one starts. Ends when the state is stopped or gone.
base::Task<void> validation_watchdog(std::weak_ptr<ValidationState> state);

// Closes the controlled session and observes for about 1.5 s how control comes back.
base::Task<base::Result<RecoveryProbeResult>> run_recovery_probe_body(ValidationHandle state, std::string session_id);

}  // namespace danvelo::validation
