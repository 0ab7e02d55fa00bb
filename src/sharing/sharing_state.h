#pragma once
// The sharing service's state (managed state "sharing"): the routed target of local input, the
// edge layout with its geometry, the armed edge of the current crossing, the phase, the last
// error, the send counters and the flags that keep handoffs, forced disables and remote-control
// commands from overlapping; with the reads and writes every part of the service shares.
//
// Lock order: control_command_lock (asynchronous, outermost, held across waits) -> route ->
// pointer_route -> edge -> layout -> phase and last_error (innermost, never held together).
// Nothing takes route while holding edge or layout.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/async.h"
#include "base/async_channel.h"
#include "base/async_sync.h"
#include "base/clock.h"
#include "base/poisonable_mutex.h"
#include "base/result.h"
#include "base/stop_flag.h"
#include "input/input_event.h"
#include "runtime/app_handle.h"
#include "sharing/edge_layout.h"
#include "sharing/geometry.h"
#include "sharing/sharing_ports.h"
#include "sharing/sharing_status.h"
#include "transport/session_record.h"

namespace danvelo::sharing {

inline constexpr const char* kSharingLogTarget = "sharing";
inline constexpr size_t kForwarderCapacity = 4096;
// The last error of a control session the other computer ended on purpose: a notice, not a failure.
inline constexpr const char* kPeerEndedControlNotice = "ERR_SHARING_PEER_ENDED_CONTROL";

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
  // Wakes the watchdog and the state-sync ticker: a target armed, remote_active or
  // transition_pending changed, the service gone.
  const std::shared_ptr<base::Notify> watchdog_wake = std::make_shared<base::Notify>();
  base::WatchedFlag remote_active{watchdog_wake};
  base::PoisonableMutex<SharingPhase> phase{SharingPhase::Local};
  base::WatchedFlag transition_pending{watchdog_wake};
  base::StopFlag stopping;  // ends the watchdog at once
  std::atomic<bool> stop_in_progress{false};
  // Held for the whole of a snapshot (taken before any other lock of the service), so snapshots
  // are read one at a time, in the order of their revisions.
  std::mutex snapshot_order;
  uint64_t status_revision = 0;  // the last snapshot's; guarded by snapshot_order
  // Session -> when its peer was last heard from as a handoff to it went unanswered.
  base::PoisonableMutex<std::map<std::string, base::Instant>> unanswered;
};

using SharingServiceHandle = std::shared_ptr<SharingService>;

SharingStatus sharing_status_snapshot(SharingService& service);
void emit_sharing_status(SharingService& service);
void set_sharing_phase(SharingService& service, SharingPhase phase);
// Arms the route to the session under a new epoch (the counter advances even on failure).
base::Status arm_sharing_target(SharingService& service, const transport::TransportSession& session);
void clear_sharing_error_body(SharingService& service);

base::Result<std::vector<EdgeMonitorRect>> sorted_display_rects();
base::Status require_remote_injection(const std::optional<transport::RemoteRuntime>& runtime);

// The first 8 bytes of an id for log lines (the whole id when shorter or when the cut would
// split a character).
std::string short_label(std::string_view id);

// Shared by the parts of the service.
void log_sharing(std::string message);
void store_last_error(SharingService& service, std::optional<std::string> value);
void clear_pointer_binding(SharingService& service);
std::optional<SharingRoute> copy_route(SharingService& service);
void spawn(SharingService& service, base::Task<void> task);

}  // namespace danvelo::sharing
