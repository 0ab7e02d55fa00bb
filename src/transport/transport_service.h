#pragma once
// The transport service: the one object that owns every peer session of the process. It holds the
// session table (every record until pruned), the live-connection table (handles of registered
// sessions), the endpoint slot, the release credentials, and the seams to the subsystems that run
// inside a session.
//
// Lock order: the live-connection table before the session table; only the two lookups that need
// both hold them together. The endpoint slot and endpointError are never held with a table.
// Logging and event emission happen after every lock is released.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/async.h"
#include "base/async_sync.h"
#include "base/clock.h"
#include "base/poisonable_mutex.h"
#include "base/result.h"
#include "base/stop_flag.h"
#include "identity/identity_store.h"
#include "net/quic/quic.h"
#include "pairing/pairing_service.h"
#include "runtime/app_handle.h"
#include "transport/attempt_budget.h"
#include "transport/close_codes.h"
#include "transport/control_types.h"
#include "transport/heard_sources.h"
#include "transport/session_record.h"
#include "transport/source_log_limiter.h"

namespace danvelo::transport {

inline constexpr uint16_t kTransportPort = 24816;
// Authenticated sessions, both directions together.
inline constexpr size_t kMaxActiveSessions = 8;
// Incoming sessions that have not proven an identity, at most one per source address; they never
// count against kMaxActiveSessions. A full budget evicts one to admit a newcomer (attempt_to_evict);
// when none may go, a newcomer that is not churned is still held, up to kMaxHeldIncoming.
inline constexpr size_t kMaxUnprovenIncoming = 16;
inline constexpr size_t kMaxHeldIncoming = 48;
// Held attempts that one trusted device vouches for (Announced or Proven); more from its addresses
// stand as strangers, so a copied announcement buys no more than the device itself would have.
inline constexpr size_t kMaxVouchedAttemptsPerDevice = 2;
// Sources whose attempt ended unproven are remembered this long, at most kMaxChurnedSources.
inline constexpr uint64_t kChurnMemoryMillis = 600'000;
inline constexpr size_t kMaxChurnedSources = 16384;
// Addresses a trusted device authenticated from, and discovery ids it was reached at, per device.
inline constexpr size_t kProvenSourcesPerDevice = 4;
inline constexpr size_t kMaxProvenSources = 256;
inline constexpr size_t kVouchedIdsPerDevice = 4;
// Lines about unproven attempts one source may log a second: all of one attempt's.
inline constexpr size_t kAttemptLinesPerSource = 8;
// Lines of an unproven attempt held back by the log limiter, kept until it proves itself.
inline constexpr size_t kMaxHeldLinesPerAttempt = 16;
// The error of an unproven incoming session that made room for a newcomer.
inline constexpr std::string_view kAttemptEvictedError = "ERR_TRANSPORT_ATTEMPT_EVICTED";
inline constexpr size_t kMaxSessionRecords = 32;
inline constexpr uint64_t kSessionRetentionMillis = 600'000;
inline constexpr std::string_view kTransportLogTarget = "transport";
inline constexpr std::string_view kStatusEvent = "transport-status-changed";
inline constexpr std::string_view kFileRefreshEvent = "transfer-peer-file-refreshed";

class TransportService;
using TransportServiceHandle = std::shared_ptr<TransportService>;

// What the dialling side needs besides the endpoint.
struct ClientConfig {
  std::string server_name;
};

struct EndpointSlot {
  std::shared_ptr<net::quic::Endpoint> endpoint;
  ClientConfig client;
};

// An announcement as the attempt budget sees it: its discovery id and the device id it carries.
struct AnnouncedName {
  std::string discovery_id;
  std::string device_id;
};

// Seams to the control channel, clipboard, file transfer and the session handshakes. Start-up
// wires the real ones; an unset hook does nothing (or answers as noted).
struct TransportHooks {
  // (high-priority depth, reliable-input depth) of a control session; unset: (0, 0).
  std::function<std::pair<uint64_t, uint64_t>(control::ControlSession&)> control_queue_depths;
  // The edge code kept for the peer's current pointer handoff (1..4, else none); unset: 0.
  std::function<uint8_t(control::ControlSession&)> controller_edge_code;
  // The pending peer-boundary report of the current controller epoch, taken once; unset: (255, 0.0).
  std::function<std::pair<uint8_t, double>(control::ControlSession&)> take_peer_boundary;
  // The agreed protocol is set and includes the input lease; unset: false.
  std::function<bool(control::ControlSession&)> supports_input_lease;
  // The route holds unsent motion; unset: false.
  std::function<bool(control::PointerRoute&)> pointer_pending;
  // Adds motion under the route's own lease epoch; the error is the datagram error's text.
  // Unset: refused as a route without a lease epoch.
  std::function<base::Status(control::PointerRoute&, int32_t dx, int32_t dy)> accumulate_pointer_motion;
  std::function<void(const std::string& device_id)> reset_clipboard_echo_state;
  // Started without waiting, on registration.
  std::function<void(std::shared_ptr<control::ControlSession>)> announce_shared_files;
  std::function<void(runtime::AppHandle*, SessionHandles)> refresh_shared_files;
  // Long-running tasks spawned by start_transport_service, each holding a service reference.
  std::function<void(TransportServiceHandle)> status_ticker;
  std::function<void(TransportServiceHandle)> clipboard_watcher;
  // Fills in the neighbours' hooks of each session's control dispatcher (clipboard text), bound to
  // the session's authenticated peer device; unset: none.
  std::function<void(control::DispatcherHooks&, const std::string& device_id)> dispatcher_hooks;
  // Fills in the shared-file hooks of a session's control dispatcher, bound to the session's
  // authenticated peer (device id, trusted name); unset: none.
  std::function<void(control::DispatcherHooks&, const std::string& device_id, const std::string& device_name)> file_dispatcher_hooks;
  // A trusted device was forgotten, here or at the peer's request; unset: nothing.
  std::function<void(const std::string& device_id)> trust_revoked;
  // An authenticated session with the device left that state (closed, failed, superseded or
  // reconnecting); others with it may remain. Called after the change with no table lock held,
  // also from within a registration (which holds `registration`), so it must neither block nor
  // take that lock; unset: nothing.
  std::function<void(const std::string& device_id)> authenticated_session_ended;
  // Accepts the clipboard image streams of a session with the authenticated device until
  // cancelled or the connection ends; unset: none.
  std::function<base::Task<void>(std::shared_ptr<net::quic::Connection>, const std::string& device_id)> clipboard_image_acceptor;
  // The neighbours' announcements that carry a device id and name this IP address (text form,
  // no port); unset: none.
  std::function<std::vector<AnnouncedName>(const std::string& ip)> announcements_naming;
  // The incoming handshake of one admitted attempt.
  std::function<void(TransportServiceHandle, std::string session_id, std::unique_ptr<net::quic::Incoming>)>
      run_incoming_session;
};

using EndpointFactory = std::function<std::expected<std::shared_ptr<net::quic::Endpoint>, net::quic::EndpointError>(
    const base::Executor&, const net::quic::EndpointConfig&)>;
using RandomSource = std::function<base::Status(std::span<uint8_t>)>;

// What differs between the product and tests. The product uses the defaults.
struct TransportServiceOptions {
  std::string bind_address = "0.0.0.0";
  uint16_t port = kTransportPort;  // 0: an ephemeral port (tests)
  const base::Clock* clock = &base::system_clock();
  std::string local_device_id;       // empty: derived from the identity
  EndpointFactory endpoint_factory;  // unset: the ngtcp2 endpoint
  RandomSource random;               // unset: the system random source
  TransportHooks hooks;
};

class TransportService {
 public:
  TransportService(base::Executor executor, runtime::AppHandle* app, std::shared_ptr<identity::IdentityStore> identity,
                   pairing::PairingServiceHandle pairing, TransportServiceOptions options = {});

  const base::Executor executor;
  runtime::AppHandle* const app;
  const std::shared_ptr<identity::IdentityStore> identity;
  const pairing::PairingServiceHandle pairing;
  const std::shared_ptr<pairing::TrustedDeviceStore> trusted_store;  // absent when it could not be loaded
  const TransportServiceOptions options;
  // This device's id; decides which of two crossing sessions with a peer is kept.
  const std::string local_device_id;

  base::PoisonableMutex<std::optional<EndpointSlot>> endpoint_slot;
  base::PoisonableMutex<std::optional<std::string>> endpoint_error;
  base::PoisonableMutex<std::unordered_map<std::string, TransportSession>> sessions;
  base::PoisonableMutex<std::unordered_map<std::string, SessionHandles>> live;
  // Notified (all) after a session's handles enter `live`: the status ticker and the clipboard
  // watcher sleep on it while no session is live.
  base::Notify live_added;
  // Written before each pointer handoff request, read by the forced release; never removed.
  base::PoisonableMutex<std::unordered_map<std::string, std::shared_ptr<control::ReleaseCredential>>> release_credentials;
  // Held by a registration from its last trust check until its record is settled, and by a local
  // trust deletion while it lists the device's sessions: each session is either listed and ended
  // or sees the trust gone. Taken before the live-connection and session tables.
  std::mutex registration;
  // The UDP ports of this computer's endpoints that another program holds (each endpoint tries
  // to bind again until it is free).
  base::PoisonableMutex<std::vector<uint16_t>> ports_in_use;
  base::StopFlag stop;  // requested at shutdown: wakes the status ticker and every retry delay
  // Woken (notify_all) after each change of the sessions, the endpoints or the ports in use.
  const std::shared_ptr<base::Notify> status_changed = std::make_shared<base::Notify>();
  // The sources the endpoint heard that no connection took; woken (notify_all) as each is noted.
  HeardSources heard;
  const std::shared_ptr<base::Notify> source_heard = std::make_shared<base::Notify>();
  std::atomic<size_t> owners{0};  // long-lived owner handles (make_owner_handle)
  // The attempt budget, guarded by the session table's lock: each incoming record that has not
  // proven an identity yet (by session id) with its source and the lines the log limiter held
  // back; the admission counter; the sources whose attempts ended unproven (last end, Unix ms);
  // the addresses trusted devices authenticated from; the discovery ids each trusted device was
  // reached at by a dial.
  struct UnprovenEntry {
    HeldAttempt held;
    std::shared_ptr<AttemptEviction> eviction;
    std::string source;
    std::vector<std::string> held_lines;
    bool failure_logged = false;  // its first failure line went past the source's share
  };
  std::unordered_map<std::string, UnprovenEntry> unproven_attempts;
  uint64_t attempt_order = 0;
  std::unordered_map<std::string, uint64_t> churned_sources;
  struct ProvenSource {
    std::string device_id;
    uint64_t millis = 0;
  };
  std::unordered_map<std::string, ProvenSource> proven_sources;
  std::unordered_map<std::string, std::vector<std::string>> reached_discovery_ids;
  // Lines about attempts that have not proven an identity (the accept loop's included), for all
  // sources together.
  SourceLogLimiter attempt_log{kAttemptLinesPerSource};

  const base::Clock& clock() const { return *options.clock; }
  const TransportHooks& hooks() const { return options.hooks; }
  base::Status fill_random(std::span<uint8_t> out) const;
};

// Creates the service, logs its start and spawns the status ticker, the clipboard watcher and,
// with a trusted store, the accept loop.
TransportServiceHandle start_transport_service(base::Executor executor, runtime::AppHandle* app,
                                               std::shared_ptr<identity::IdentityStore> identity,
                                               pairing::PairingServiceHandle pairing, TransportServiceOptions options = {});

// A reference for a long-lived owner (the application, the sharing service, the validation state):
// when the last such reference goes, the endpoint is shut down. Task references do not count.
TransportServiceHandle make_owner_handle(const TransportServiceHandle& service);
// Sets the stop flag and closes the endpoint with "application shutdown" (the slot is kept).
void shutdown_transport_endpoint(TransportService& service);

// 32 lower-case hex digits from 16 random bytes, or the admission's error:
// "ERR_TRANSPORT_TOO_MANY_SESSIONS" with kMaxActiveSessions authenticated sessions; for an incoming
// one also "ERR_TRANSPORT_SOURCE_BUSY" while one from the same address is still unproven. An
// incoming one stands as `standing` (vouched for by `device_id`; at most
// kMaxVouchedAttemptsPerDevice per device, the rest as strangers), a stranger from a churned source
// as churned. With kMaxUnprovenIncoming held it evicts the one attempt_to_evict picks (failed with
// kAttemptEvictedError, its eviction set); when none qualifies it is held beyond the budget unless
// churned or kMaxHeldIncoming are held, else "ERR_TRANSPORT_TOO_MANY_ATTEMPTS".
base::Result<std::string> create_transport_session(TransportService& service, TransportDirection direction,
                                                   std::string remote_address, std::optional<std::string> discovery_id,
                                                   SourceStanding standing = SourceStanding::Stranger,
                                                   std::string_view device_id = {});
// The eviction of an unproven incoming session admitted by create_transport_session: already set
// once its record has ended or is gone; none for an active record the budget does not hold.
std::shared_ptr<AttemptEviction> attempt_eviction(TransportService& service, std::string_view session_id);
// The attempt proved a trusted identity: it leaves the budget (nothing evicts it any more) and
// the lines the log limiter held back are logged now.
void mark_attempt_proven(TransportService& service, std::string_view session_id);
// A line about the incoming attempt `session_id`: through the log limiter while it is unproven
// (kept with it when held back), else logged. The attempt's first `failure` line is limited only
// by the allowance of all sources together, so every attempt's failure is written out.
void log_attempt_line(TransportService& service, std::string_view session_id, std::string line, bool failure = false);
// A line about an attempt from `source` that has no record: through the log limiter.
void log_source_line(TransportService& service, std::string_view source, std::string line);

struct SourceVouch {
  SourceStanding standing = SourceStanding::Stranger;
  std::string device_id;  // the trusted device that vouches (Announced, Proven)
};
// Proven when a trusted device authenticated from `ip` (remembered beyond the records), Announced
// when an announcement names `ip` under a discovery id at which a dial reached the trusted device
// the announcement carries, else Stranger. A device id in an announcement alone proves nothing.
SourceVouch incoming_source_standing(TransportService& service, const std::string& ip);
// The standing the QUIC endpoint weighs a held attempt by: as above, and Churned for a stranger
// whose earlier attempt here ended unproven.
SourceStanding endpoint_source_standing(TransportService& service, const std::string& ip);
// Records in state authenticated.
size_t proven_session_count(const std::unordered_map<std::string, TransportSession>& records);
// 16 lower-case hex digits from 8 random bytes.
base::Result<std::string> new_session_generation(TransportService& service);
std::string encode_hex_lower_bytes(std::span<const uint8_t> bytes);

void mark_session_authenticating(TransportService& service, std::string_view session_id);
void mark_session_remote_disconnected(TransportService& service, std::string_view session_id);
void mark_outgoing_cancelled(TransportService& service, std::string_view session_id);
void mark_session_reconnecting(TransportService& service, std::string_view session_id, uint32_t retry,
                               std::chrono::milliseconds delay, std::string_view error);
void mark_session_user_disconnected(TransportService& service, std::string_view session_id);
// `notice_error`: the text of the disconnect notice's failure, if any.
void close_live_session_user_disconnected(TransportService& service, std::string_view session_id,
                                          std::optional<std::string> notice_error, const SessionHandles& handles);
void fail_session(TransportService& service, std::string_view session_id, std::string_view error);
void finish_session(TransportService& service, std::string_view session_id);
void drop_session_handles(TransportService& service, std::string_view session_id);
// Trusted device deleted locally: closed, trust_revoked, "ERR_TRANSPORT_TRUST_REVOKED".
void mark_session_trust_revoked(TransportService& service, std::string_view session_id);
std::optional<std::string> endpoint_error_snapshot(TransportService& service);
// Lists or unlists a port another program holds; true when the list changed. Publishes nothing.
bool record_port_in_use(TransportService& service, uint16_t port, bool in_use);
// The same, publishing the status when the list changed.
void set_port_in_use(TransportService& service, uint16_t port, bool in_use);
std::vector<uint16_t> ports_in_use_snapshot(TransportService& service);
bool is_session_closed(TransportService& service, std::string_view session_id);
void apply_peer_trust_revocation(TransportService& service, std::string_view peer_device_id);

// The change frame every transition uses: applies `change` to the record under the table lock,
// logs a change of state, close reason or error once, then publishes the status (also when the
// record is missing or the lock poisoned) and calls authenticated_session_ended when an
// authenticated record left that state.
void change_session(TransportService& service, std::string_view session_id,
                    const std::function<void(TransportSession&)>& change);

// The final metrics of a session's handles at their release.
TransportMetrics final_metrics(const TransportService& service, const SessionHandles& handles);
// Removes and returns a session's live handles; none when absent or the lock is poisoned.
std::optional<SessionHandles> take_session_handles(TransportService& service, std::string_view session_id);
void close_connection(const SessionHandles& handles, const CloseCode& code);

}  // namespace danvelo::transport
