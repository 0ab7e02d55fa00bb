#pragma once
// The sharing service (managed state "sharing"): the routed target of local input, the edge
// layout with its geometry, the armed edge of the current crossing, the phase, the last error,
// the send counters and the flags that keep handoffs, forced disables and remote-control
// commands from overlapping.
//
// Lock order: control_command_lock (asynchronous, outermost, held across waits) -> route ->
// pointer_route -> edge -> layout -> phase and last_error (innermost, never held together).
// Nothing takes route while holding edge or layout.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/async.h"
#include "base/async_channel.h"
#include "base/async_sync.h"
#include "base/stop_flag.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/poisonable_mutex.h"
#include "base/result.h"
#include "input/capture_sink.h"
#include "input/input_event.h"
#include "input/input_stream.h"
#include "runtime/app_handle.h"
#include "sharing/edge_layout.h"
#include "sharing/geometry.h"
#include "transport/session_record.h"

namespace danvelo::control {
class ControlSession;
class PointerRoute;
}  // namespace danvelo::control

namespace danvelo::transport {
class TransportService;
}

namespace danvelo::sharing {

inline constexpr const char* kSharingLogTarget = "sharing";
inline constexpr const char* kSharingStatusEvent = "sharing-status-changed";
inline constexpr size_t kForwarderCapacity = 4096;
inline constexpr std::chrono::milliseconds kWatchdogPeriod{100};
// The last error of a control session the other computer ended on purpose: a notice, not a failure.
inline constexpr const char* kPeerEndedControlNotice = "ERR_SHARING_PEER_ENDED_CONTROL";
inline constexpr std::chrono::milliseconds kStateSyncPeriod{1000};
inline constexpr std::chrono::milliseconds kDisableCooldown{350};
inline constexpr std::chrono::milliseconds kHandoffFailureCooldown{200};
inline constexpr std::chrono::milliseconds kMustLeaveTimeout{600};
inline constexpr double kHandoffEdgeSlack = 12.0;  // along the edge, past a segment's ends

enum class SharingPhase : uint8_t { Local = 0, Entering = 1, Remote = 2, Returning = 3, Blocked = 4 };
const char* sharing_phase_name(SharingPhase p);        // "local"
const char* sharing_phase_debug_name(SharingPhase p);  // "Local"

// The opposite side: the peer's entry edge for a crossed local side.
EdgeDirection opposite_edge(EdgeDirection d);

struct SharingRoute {
  std::string session_id;
  std::string generation;
  std::optional<std::string> remote_device_id;
  std::optional<std::string> remote_name;
  uint64_t epoch = 0;
  bool operator==(const SharingRoute&) const = default;
};

// Where captured pointer motion goes. The control handle lets the motion path test the peer's
// return-edge notice without a table lookup.
struct PointerRouteBinding {
  std::string session_id;
  std::shared_ptr<control::PointerRoute> pointer_route;
  std::shared_ptr<control::ControlSession> control;
  uint64_t epoch = 0;
};

struct LayoutState {
  std::vector<EdgePlacement> placements;
  uint64_t revision = 0;
  std::vector<EdgeMonitorRect> monitor_rects;
  std::vector<EdgeSegmentGroup> segment_groups;
  std::optional<base::Instant> cooldown_until;
  std::optional<base::Instant> must_leave_since;
  bool must_leave_edge = false;
};

struct ArmedEdge {
  std::vector<ExposedSegment> segments;
  std::vector<EdgeMonitorRect> monitor_rects;
  uint64_t order = 0;
  uint64_t side_count = 0;
  double entry_ratio = 0;
  double return_ratio = 0;
  EdgeDirection direction = EdgeDirection::Left;
};

// One placement's share of an exposed segment, as the status shows it.
struct EdgeSegmentView {
  EdgeDirection direction = EdgeDirection::Left;
  double normal = 0;
  double start = 0;
  double end = 0;
  uint64_t monitor_index = 0;
  uint64_t order = 0;
  std::string device_id;
  bool operator==(const EdgeSegmentView&) const = default;
};

struct SharingStatus {
  SharingPhase phase = SharingPhase::Local;
  bool active = false;
  std::optional<std::string> session_id;
  std::optional<std::string> remote_device_id;
  std::optional<std::string> remote_name;
  uint64_t reliable_events_sent = 0;
  uint64_t pointer_events_sent = 0;
  uint64_t route_epoch = 0;
  bool edge_armed = false;
  std::optional<EdgeDirection> edge_direction;
  std::optional<std::string> last_error;
  uint64_t layout_revision = 0;
  std::vector<std::string> configured_device_ids;
  std::vector<EdgeMonitorRect> edge_monitors;
  std::vector<EdgeSegmentView> edge_segments;
  // Sessions whose peer let a handoff go unanswered and has not been heard from since: the edge
  // toward them refuses at once.
  std::vector<std::string> unreachable_session_ids;
  // Rises with every snapshot: of two statuses, the one with the higher value was read later.
  uint64_t status_revision = 0;
  bool operator==(const SharingStatus&) const = default;
};

base::json::Value sharing_status_json(const SharingStatus& status);

// Cuts each side's exposed segments into the shares of that side's placements.
std::vector<EdgeSegmentView> cut_segments_into_shares(const std::vector<EdgeSegmentGroup>& groups,
                                                      const std::vector<EdgePlacement>& placements);

// The live handles the sharing service keeps in its pointer binding.
struct RouteHandles {
  std::shared_ptr<control::PointerRoute> pointer;
  std::shared_ptr<control::ControlSession> control;
};

// Everything the service asks of the transport, the control channel and the capture service.
// transport_sharing_ports() fills the product's; tests replace members with fakes.
struct SharingPorts {
  // Transport queries.
  std::function<bool()> has_live_sessions;
  std::function<std::optional<transport::TransportSession>(std::string_view device_id)> find_session_for_device;
  std::function<std::optional<transport::TransportSession>(std::string_view session_id)> find_session_snapshot;
  // Why an ended session closed (none while open or unknown).
  std::function<std::optional<transport::SessionCloseReason>(std::string_view session_id)> session_close_reason;
  std::function<std::optional<RouteHandles>(std::string_view session_id)> find_route_handles;
  std::function<bool(std::string_view session_id)> session_input_lease_ready;
  // The peer's return-edge notice of the current epoch, taken once: (edge 0..3, ratio); 255 none.
  std::function<std::pair<uint8_t, double>(std::string_view session_id)> take_peer_boundary;
  // Control channel. The entry edge is the wire code: 1 left, 2 right, 3 top, 4 bottom.
  std::function<base::Task<base::Status>(std::string session_id, uint64_t epoch, uint8_t entry_edge, double position)>
      request_pointer_handoff;
  // Ends the peer's lease for the epoch: a cancel while the session is live, else the wait for
  // the confirmed expiry; the failure's text otherwise.
  std::function<base::Task<base::Status>(std::string session_id, uint64_t epoch)> release_peer_lease;
  std::function<base::Task<base::Status>(std::string session_id, uint64_t epoch, input::InputEvent event)> send_leased_input;
  // Adds motion to the session's accumulator under the epoch; the refusal's text.
  std::function<base::Status(control::PointerRoute& route, uint64_t epoch, int32_t dx, int32_t dy)> accumulate_pointer_motion;
  // Capture service.
  std::function<bool()> capture_remote_control_active;
  std::function<void()> capture_force_enable_remote_control;
  std::function<void()> capture_force_disable_remote_control;
  std::function<bool()> local_buttons_held;
};

SharingPorts transport_sharing_ports(std::shared_ptr<transport::TransportService> transport);

struct SharingOptions {
  std::shared_ptr<const base::Clock> clock;  // unset: the system clock
  bool spawn_tasks = true;                   // false: tests drive the forwarder and watchdog
  std::optional<SharingPorts> ports;         // unset: transport_sharing_ports
};

// One message of the forwarder queue.
struct ForwardedInput {
  SharingRoute route;
  input::InputPayload payload;  // never a pointer move
  uint64_t timestamp_micros = 0;
};
struct ForwardedLocks {
  SharingRoute route;
  input::LockState locks;
};
using ForwarderMessage = std::variant<ForwardedInput, ForwardedLocks>;

// A reader-writer lock over a value that a failed holder leaves poisoned (test hook only).
template <class T>
struct SharedLocked {
  std::shared_mutex mutex;
  T value{};
  std::atomic<bool> poisoned{false};
};

class SharingService : public std::enable_shared_from_this<SharingService> {
 public:
  SharingService(base::Executor executor, runtime::AppHandle* app, SharingPorts ports, std::shared_ptr<const base::Clock> clock);
  ~SharingService() { watchdog_wake->notify_all(); }

  const base::Executor executor;
  runtime::AppHandle* const app;
  const SharingPorts ports;
  const std::shared_ptr<const base::Clock> clock;
  std::shared_ptr<base::Channel<ForwarderMessage>> forwarder_tx;

  base::PoisonableMutex<std::optional<SharingRoute>> route;
  SharedLocked<std::optional<PointerRouteBinding>> pointer_route;
  std::atomic<uint64_t> route_epoch_counter{0};
  std::atomic<uint64_t> reliable_events_sent{0};
  std::atomic<uint64_t> pointer_events_sent{0};
  base::PoisonableMutex<LayoutState> layout;
  base::PoisonableMutex<std::optional<ArmedEdge>> edge;
  base::AsyncMutex control_command_lock;
  std::atomic<uint64_t> control_request_generation{0};
  base::PoisonableMutex<std::optional<std::string>> last_error;
  std::atomic<bool> remote_active{false};
  base::PoisonableMutex<SharingPhase> phase{SharingPhase::Local};
  std::atomic<bool> transition_pending{false};
  base::StopFlag stopping;  // ends the watchdog at once
  std::atomic<bool> stop_in_progress{false};
  // Wakes the watchdog and the state-sync ticker, asleep while there is no route (a target armed,
  // the service gone).
  std::shared_ptr<base::Notify> watchdog_wake = std::make_shared<base::Notify>();
  // Held for the whole of a snapshot (taken before any other lock of the service), so snapshots
  // are read one at a time, in the order of their revisions.
  std::mutex snapshot_order;
  uint64_t status_revision = 0;  // the last snapshot's; guarded by snapshot_order
  // Session -> when its peer was last heard from as a handoff to it went unanswered.
  base::PoisonableMutex<std::map<std::string, base::Instant>> unanswered;
};

using SharingServiceHandle = std::shared_ptr<SharingService>;

// Builds the service and, unless told otherwise, spawns the forwarding loop and the watchdog
// (each holding a weak reference). Never fails.
SharingServiceHandle start_sharing_service(base::Executor executor, std::shared_ptr<transport::TransportService> transport,
                                           runtime::AppHandle* app, SharingOptions options = {});

SharingStatus sharing_status_snapshot(SharingService& service);
void emit_sharing_status(SharingService& service);
base::Result<std::string> sharing_status_to_json(const SharingStatus& status);
void set_sharing_phase(SharingService& service, SharingPhase phase);
// Arms the route to the session under a new epoch (the counter advances even on failure).
base::Status arm_sharing_target(SharingService& service, const transport::TransportSession& session);
void clear_sharing_error_body(SharingService& service);
// Recomputes the edge geometry after a display change; ends a crossing that the change invalidates.
void on_topology_changed(const SharingServiceHandle& service);

bool target_not_in_layout(const std::optional<std::string>& target, const std::vector<EdgePlacement>& placements);

// Installs a validated layout with the geometry of the current displays.
base::Task<base::Result<SharingStatus>> apply_sharing_layout(SharingServiceHandle service, EdgeLayout layout);

// The capture event sink (a weak reference to the service).
std::shared_ptr<input::CaptureEventSink> make_capture_event_sink(const SharingServiceHandle& service);

// Edge entry: the body of the sink's observe_local_pointer, with the cursor position the
// capture service read.
base::Status observe_local_pointer(const SharingServiceHandle& service, double x, double y, int32_t dx, int32_t dy);

// Input forwarding (sink operations while control is remote).
base::Status forward_input_event(const SharingServiceHandle& service, input::InputPayload payload);
base::Status forward_lock_state(const SharingServiceHandle& service, input::LockState locks);
base::Status forward_pointer_motion(const SharingServiceHandle& service, int32_t dx, int32_t dy);

// The forwarding loop's state, driven by input_forwarding_loop (tests drive it directly).
class InputForwarder {
 public:
  explicit InputForwarder(std::weak_ptr<SharingService> service) : service_(std::move(service)) {}
  // False when the service is gone.
  base::Task<bool> handle(ForwarderMessage message);
  base::Task<bool> tick();
  uint64_t sequence() const { return sequence_; }

 private:
  // A lock-state message (`locks` set, no payload) becomes a state sync of the model after any reset.
  base::Task<bool> send(SharingRoute route, std::optional<input::InputPayload> payload, std::optional<input::LockState> locks,
                        uint64_t timestamp);
  std::weak_ptr<SharingService> service_;
  std::optional<SharingRoute> current_route_;
  input::InputStreamState stream_state_;
  std::optional<input::LockState> known_locks_;
  uint64_t sequence_ = 0;
};

base::Task<void> input_forwarding_loop(std::weak_ptr<SharingService> service, std::shared_ptr<base::Channel<ForwarderMessage>> rx);
// One watchdog round; false when the watchdog must end.
bool sharing_watchdog_tick(const SharingServiceHandle& service);
base::Task<void> sharing_watchdog(std::weak_ptr<SharingService> service);

bool route_is_current(SharingService& service, const SharingRoute& route);
bool peer_reached_return_edge(SharingService& service, std::string_view session_id);
void return_to_local(const SharingServiceHandle& service);

// Return to local and forced disable.
base::Task<base::Status> force_disable_remote_control(SharingServiceHandle service);
void fail_sharing(const SharingServiceHandle& service, std::string error);
void record_sharing_failure(SharingService& service, const std::string& error);
base::Result<std::vector<EdgeMonitorRect>> sorted_display_rects();
base::Status require_remote_injection(const std::optional<transport::RemoteRuntime>& runtime);

// The first 8 bytes of an id for log lines (the whole id when shorter or when the cut would
// split a character).
std::string short_label(std::string_view id);

}  // namespace danvelo::sharing
