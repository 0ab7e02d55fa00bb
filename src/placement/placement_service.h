#pragma once
// The owner of the placed computers: it keeps them in the placement store, applies their layout
// to the sharing service (at start, before any page exists, and after each change), and runs the
// reconnection rule for every placed, trusted computer the user did not disconnect, whatever the
// window does. At each crossing into this computer the controller is kept on the side the
// pointer entered from. Every change is announced as "placements-changed".
#include <atomic>
#include <chrono>
#include <memory>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/runtime_status.h"
#include "base/async.h"
#include "base/async_sync.h"
#include "control/control_clock.h"
#include "base/result.h"
#include "discovery/discovery_service.h"
#include "input/capture_service.h"
#include "runtime/app_handle.h"
#include "placement/placement_store.h"
#include "sharing/sharing_service.h"
#include "transport/reconnect_rule.h"
#include "transport/source_log_limiter.h"
#include "transport/transport_service.h"

namespace danvelo::placement {

inline constexpr const char* kPlacementsChangedEvent = "placements-changed";
// A layout that could not be applied (no permission yet) is tried again after this long.
inline constexpr std::chrono::milliseconds kLayoutRetry{5'000};
// Placements the file does not hold yet are written again after this long.
inline constexpr std::chrono::milliseconds kSaveRetry{5'000};
// Dial lines logged per device and second at most (the rest are counted in a summary line).
inline constexpr size_t kDialLinesPerWindow = 8;

// What the reconnection glue remembers besides the store: which sessions the rule's dials started
// (session id -> device id), so that an attempt not yet proven is known as that device's; the
// source IPs the endpoint heard since the last step that no connection took (a computer whose
// proven or announced address one is was heard).
struct ReconnectMemory {
  std::map<std::string, std::string> dialled;
  std::vector<std::string> heard;
};

// A session's remote address as a proven address: its IP with the transport's port (an incoming
// session shows the peer's source port); empty when it does not parse.
std::string proven_form(std::string_view address);

class PlacementService {
 public:
  base::Executor executor;
  runtime::AppHandle* app = nullptr;
  std::shared_ptr<PlacementStore> store;
  std::weak_ptr<transport::TransportService> transport;
  std::weak_ptr<discovery::DiscoveryService> discovery;
  std::weak_ptr<sharing::SharingService> sharing;
  std::weak_ptr<input::CaptureService> capture;
  std::weak_ptr<app::PermissionStateStore> permissions;
  std::shared_ptr<control::ControlClock> clock;  // unset: control::control_clock() at start
  std::atomic<bool> stop{false};
  // Woken (notify_all) by every change of the store made here and by the stop.
  base::Notify changed;

  std::mutex mutex;  // over the rule, its memory and the controller edges seen
  transport::ReconnectRule rule;
  ReconnectMemory memory;
  transport::SourceLogLimiter dial_log{kDialLinesPerWindow};  // the dial lines, per device
  std::map<std::string, sharing::EdgeDirection> entered;  // session -> entry edge of the crossing already stored
  std::set<std::string> remote_ends_seen;                 // sessions the other side ended on purpose
  std::set<std::string> ending_on_purpose;                // sessions this side is disconnecting
  std::string layout_error;                               // the last layout that could not be applied (the loop's)
  // What the loop last applied (its strand): a layout configured by command holds until the
  // stored one places something else.
  std::optional<std::vector<sharing::EdgePlacement>> applied_layout;
};
using PlacementServiceHandle = std::shared_ptr<PlacementService>;

// What the rule sees of each placed computer, from the stored placements, the trusted devices,
// the sessions, the announcements (every address of every entry naming its device id, the one it
// was placed with first) and where it last proved itself (kept with its places).
std::vector<transport::ReconnectView> reconnect_views(const Placements& placements,
                                                      const std::vector<std::string>& trusted_ids,
                                                      const std::vector<transport::TransportSession>& sessions,
                                                      const std::vector<discovery::DiscoveredDevice>& announced,
                                                      const ReconnectMemory& memory = {});

// Whether a session that ended so is never retried by the rule (untrusted, revoked, a deliberate
// disconnect on either side, an error that is never retried).
bool ended_for_good(const transport::TransportSession& session);

// Applies the stored layout (the trusted computers in it) to the sharing service, starting the
// capture first when there is a computer to reach and input monitoring is allowed.
base::Task<base::Status> apply_stored_layout(PlacementServiceHandle service);

// Stores the page's placements (keeping the disconnects) and applies their layout.
base::Task<base::Result<Placements>> save_placements(PlacementServiceHandle service, Placements next);
// The first start of this version: what a page's own storage held, taken once: its layout only
// while the store places nothing, its disconnects always. True when the layout was taken.
base::Task<base::Result<bool>> import_page_placements(PlacementServiceHandle service, Placements from_page);
// Records (or clears) a deliberate disconnect of these ids. It holds for the run whatever the disk
// does; `not_kept` says why it would not hold across a restart (logged once per change).
Held set_disconnected(PlacementService& service, const std::vector<std::string>& ids, bool disconnected);
// The user disconnects `session_id`: its computer (`ids`) is marked disconnected before the
// session ends, so no step dials it in between; `undo` after a disconnect that failed. Returns
// why the disconnect is not kept across a restart; empty when it is.
std::string begin_deliberate_disconnect(PlacementService& service, const std::string& session_id, const std::vector<std::string>& ids);
void undo_deliberate_disconnect(PlacementService& service, const std::string& session_id, const std::vector<std::string>& ids);
// Notes that placed `device_id` proved itself at `address` ("ip:port") in an authenticated
// session: first in its proven addresses, written only when that changes. False: nothing changed.
base::Result<bool> note_proven_address(PlacementService& service, std::string_view device_id, std::string_view address);
// The addresses placed `device_id` last proved itself at, newest first.
std::vector<std::string> proven_addresses(PlacementService& service, std::string_view device_id);
// Flash Connect / Connect: clears the disconnect and dials at the next step, past any backoff.
void connect_now(PlacementService& service, const std::vector<std::string>& ids);
// The device id of the computer placed with `discovery_id` (or placed as that device id), if any:
// Flash Connect reaches it through the rule when no announcement lists it now.
std::optional<std::string> placed_device_of(PlacementService& service, std::string_view discovery_id);

// One step of the rule: dials what it says. Returns the computers dialled.
std::vector<std::string> reconnect_step(PlacementService& service, base::Instant now);

// Loads nothing itself: `service` is filled by the caller. Applies the stored layout, then runs
// a step and sleeps until the next dial is due, a layout that failed is tried again, or something
// the steps read changes (the sessions, the announcements, the trusted devices, the store),
// until `stop`.
void start_placement_service(PlacementServiceHandle service);
// Ends the loop at once (its wait is woken).
void stop_placement_service(PlacementService& service);

}  // namespace danvelo::placement
