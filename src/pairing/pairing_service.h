#pragma once
// The pairing service: the table of pairing sessions, the decision channel of each running
// session, the listener's state and this device's device code. One per process, shared by
// reference counting between the listener, the session threads and the commands.
#include <asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/json.h"
#include "base/poisonable_mutex.h"
#include "identity/identity_store.h"
#include "pairing/pairing_threads.h"
#include "pairing/protocol_error.h"
#include "pairing/trusted_store.h"
#include "runtime/app_handle.h"
#include "transport/source_log_limiter.h"

namespace danvelo::pairing {

inline constexpr uint16_t kPairingPort = 24816;
inline constexpr size_t kMaxActivePairingSessions = 4;
// Incoming sessions may take all but this many of the active slots, so peers on the network
// can never take the one the user's own outgoing pairing needs.
inline constexpr size_t kReservedOutgoingSlots = 1;
inline constexpr size_t kMaxPairingSessionRecords = 32;
inline constexpr uint64_t kPairingSessionRetentionMillis = 600000;
inline constexpr const char* kPairingLogTarget = "pairing";

enum class PairingDirection : uint8_t { Incoming = 0, Outgoing = 1 };

enum class PairingSessionState : uint8_t {
  Connecting = 0,
  AwaitingConfirmation = 1,
  LocalConfirmed = 2,
  Paired = 3,
  Rejected = 4,
  Failed = 5,
  Expired = 6,
};

inline bool is_active_state(PairingSessionState s) { return static_cast<uint8_t>(s) < 3; }
// "connecting", ..., "expired".
std::string_view session_state_json_name(PairingSessionState s);
// "Connecting", ..., "Expired".
std::string_view session_state_log_name(PairingSessionState s);

enum class PairingDecision : uint8_t { Confirm = 0, Reject = 1 };

struct PairingSession {
  std::string session_id;
  PairingDirection direction = PairingDirection::Incoming;
  PairingSessionState state = PairingSessionState::Connecting;
  std::optional<std::string> discovery_id;
  std::optional<std::string> remote_device_id;
  std::optional<std::string> remote_name;
  std::optional<std::string> remote_fingerprint;
  std::optional<std::string> remote_device_code;
  std::optional<std::string> verification_code;
  std::optional<base::json::uint128> expires_at_millis;
  std::optional<std::string> error;
  std::optional<std::string> error_code;
  base::json::uint128 created_at_millis = 0;
  std::optional<std::string> source_address;  // incoming: the peer's IP address; not published

  bool operator==(const PairingSession&) const = default;
};

// A channel of capacity 1 from the commands to one session thread.
namespace decision_detail {
struct Channel {
  std::mutex mutex;
  std::optional<PairingDecision> slot;
  size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace decision_detail

class DecisionSender {
 public:
  enum class Outcome : uint8_t { Taken, Full, Closed };
  DecisionSender() = default;
  explicit DecisionSender(std::shared_ptr<decision_detail::Channel> channel);
  DecisionSender(const DecisionSender& other);
  DecisionSender& operator=(const DecisionSender& other);
  ~DecisionSender();
  // Offers without waiting. A reject replaces a confirm still waiting in the channel.
  Outcome try_send(PairingDecision decision) const;

 private:
  void drop();
  std::shared_ptr<decision_detail::Channel> channel_;
};

class DecisionReceiver {
 public:
  enum class Outcome : uint8_t { Received, Empty, Disconnected };
  DecisionReceiver() = default;
  explicit DecisionReceiver(std::shared_ptr<decision_detail::Channel> channel) : channel_(std::move(channel)) {}
  DecisionReceiver(DecisionReceiver&&) noexcept = default;
  DecisionReceiver& operator=(DecisionReceiver&& other) noexcept;
  DecisionReceiver(const DecisionReceiver&) = delete;
  DecisionReceiver& operator=(const DecisionReceiver&) = delete;
  ~DecisionReceiver();
  // Takes a queued decision without waiting; Disconnected once every sender is gone and
  // nothing is queued.
  Outcome try_receive(PairingDecision& out);

 private:
  void close();
  std::shared_ptr<decision_detail::Channel> channel_;
};

// A new channel: the sending end and the receiving end.
std::pair<DecisionSender, DecisionReceiver> make_decision_channel();

// The listener's stop flag. Setting it also makes a descriptor readable, so a thread that waits
// in poll wakes for the stop and for nothing else.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void store(bool stop);
  bool load() const { return set_.load(); }
  StopSignal& operator=(bool stop) {
    store(stop);
    return *this;
  }
  operator bool() const { return load(); }  // NOLINT: reads as the flag it replaces
  // Readable while the flag is set; -1 when no descriptor could be made (waits then look at the
  // flag every kStopFallbackCheck).
  int fd() const { return fd_; }
  // Waits until the flag is set (true) or `timeout` has passed (false).
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  std::atomic<bool> set_{false};
  int fd_ = -1;
};

inline constexpr std::chrono::milliseconds kStopFallbackCheck{500};

// What differs between the product and tests. The product uses the defaults.
struct PairingServiceOptions {
  uint16_t listen_port = kPairingPort;  // 0 binds any free port (tests)
  uint16_t peer_port = kPairingPort;    // the port outgoing endpoints must carry
  const base::Clock* clock = &base::system_clock();
  std::chrono::milliseconds confirmation_window{120000};
};

class PairingService {
 public:
  PairingService(runtime::AppHandle* app, std::shared_ptr<identity::IdentityStore> identity,
                 std::shared_ptr<TrustedDeviceStore> trusted_store, std::string device_code, PairingServiceOptions options = {});

  const std::shared_ptr<identity::IdentityStore> identity;
  const std::shared_ptr<TrustedDeviceStore> trusted_store;
  const PairingServiceOptions options;

  base::PoisonableMutex<std::unordered_map<std::string, PairingSession>> sessions;
  base::PoisonableMutex<std::unordered_map<std::string, DecisionSender>> decisions;
  base::PoisonableMutex<std::optional<std::string>> listener_error;
  base::PoisonableMutex<std::string> device_code;
  std::atomic<bool> listener_ready{false};
  StopSignal listener_stop;
  std::atomic<uint16_t> bound_port{0};  // the listener's port once bound
  // The port another socket holds while the listener waits to bind it; 0 otherwise.
  std::atomic<uint16_t> listener_port_in_use{0};
  // Lines about incoming connections that have not proven an identity yet, per source address.
  transport::SourceLogLimiter unproven_log;
  // The listener's thread and the session threads; stop_pairing_service ends them.
  PairingThreads threads;
  // Held for the whole of a status snapshot (before any other lock of the service), so snapshots
  // are read one at a time, in the order of their revisions.
  std::mutex snapshot_order;
  uint64_t status_revision = 0;  // the last snapshot's; guarded by snapshot_order

  const base::Clock& clock() const { return *options.clock; }

  // Hands an event to the application, while it has one: nothing after stop_pairing_service.
  // The lock is taken only around the hand-over, never with another lock of the service.
  void emit_event(std::string_view name, const base::json::Value& payload);
  bool has_app() const;
  // Called with the listener's readiness (read after each change), from the thread that changed
  // it and outside every lock of the service; set before the listener can change.
  void set_readiness_observer(std::function<void(bool ready)> observer);
  // Stores the listener's readiness and tells the observer when it changed.
  void set_listener_ready(bool ready);

 private:
  friend void stop_pairing_service(PairingService& service);
  mutable std::mutex app_mutex_;
  runtime::AppHandle* app_;
  std::mutex observer_mutex_;
  std::function<void(bool)> readiness_observer_;
};

// The service's end: the listener and every session stop (their sockets are shut down, so a
// peer sees the connection close), their threads are joined, and the application is let go, so
// nothing is emitted after this returns. Idempotent; from any thread but a pairing thread.
void stop_pairing_service(PairingService& service);

using PairingServiceHandle = std::shared_ptr<PairingService>;

// The reference the application keeps: when its last copy goes it stops the service
// (stop_pairing_service) and releases it.
PairingServiceHandle make_application_handle(PairingServiceHandle service);

struct CreatedSession {
  std::string session_id;
  DecisionReceiver decisions;
};

// At most 4 active sessions; of them at most 3 incoming, and one active incoming session per
// source address.
PairingResult<CreatedSession> create_pairing_session(PairingService& service, PairingDirection direction,
                                                     std::optional<std::string> discovery_id,
                                                     std::optional<std::string> source_address = std::nullopt);
void release_decision_channel(PairingService& service, std::string_view session_id);
std::optional<std::string> listener_error_snapshot(PairingService& service);
void record_listener_error(PairingService& service, std::string text);
std::string session_log_label(std::string_view session_id);
// Logs `line` (target "pairing"); a line about `unproven_source` goes through `unproven_log`. The
// first failure line of an attempt (`first_failure`) counts against the allowance of all
// sources together only, so the reason of every failed attempt is written in full while a
// flood stays bounded; other lines count against their source's allowance as well.
void log_pairing_line(PairingService& service, const std::optional<std::string>& unproven_source, std::string line,
                      bool first_failure = false);
// The source address of an incoming session that has not shown a verified identity yet (state
// connecting); nothing for any other session.
std::optional<std::string> unproven_source_of(const PairingSession& session);
std::string local_device_code(PairingService& service);
bool is_pairing_lan_address(const asio::ip::address& address);

}  // namespace danvelo::pairing
