#pragma once
// The record every control task of one authenticated session shares: the writer handle (the only
// road out for control frames), the acknowledgement notifications and flags the dispatcher sets,
// liveness, metrics, the controlled side's lease, the controller-side bookkeeping and slots in
// SharedControlState, the sender's input-stream model, the negotiated protocol and the peer's
// platform. Members are separately shared cells so tasks can keep just what they use.
//
// Lock order: handoff_lock -> sender_stream -> one SharedControlState slot (see lock_rank.h).
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/async_sync.h"
#include "base/clock.h"
#include "base/poisonable_mutex.h"
#include "control/control_writer.h"
#include "control/controller_lease.h"
#include "control/input_lease.h"
#include "input/input_stream.h"

namespace danvelo::control {

// Capability bits of the control hello.
namespace capability {
inline constexpr uint64_t kReliableInput = 1u << 0;
inline constexpr uint64_t kPointerDatagram = 1u << 1;
inline constexpr uint64_t kHeartbeat = 1u << 2;
inline constexpr uint64_t kPhysicalHidKeys = 1u << 3;
inline constexpr uint64_t kPeerRuntimeSummary = 1u << 4;
inline constexpr uint64_t kInputAppliedAck = 1u << 5;
inline constexpr uint64_t kPointerEdgeHandoff = 1u << 6;
inline constexpr uint64_t kTrustRevocation = 1u << 7;
inline constexpr uint64_t kInputLease = 1u << 8;
inline constexpr uint64_t kAll = 0x1FF;
inline constexpr uint64_t kRequired = kReliableInput | kPointerDatagram | kHeartbeat;
}  // namespace capability

struct NegotiatedProtocol {
  uint64_t capabilities = 0;
  uint16_t major = 0;
  uint16_t minor = 0;
  bool has(uint64_t bit) const { return (capabilities & bit) != 0; }
  bool operator==(const NegotiatedProtocol&) const = default;
};

// Unset until set once; never changed afterwards.
template <class T>
class SetOnce {
 public:
  bool set(T value) {
    std::lock_guard lk(mu_);
    if (value_) return false;
    value_.emplace(std::move(value));
    return true;
  }
  std::optional<T> get() const {
    std::lock_guard lk(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;
};

inline constexpr uint8_t kNoEdge = 255;

// The last ReturnEdge of the controlled peer.
struct PeerBoundary {
  uint64_t epoch = 0;
  uint8_t edge = kNoEdge;  // 0..3 Left, Right, Top, Bottom
  double position = 0.0;
};

enum class PointerHandoffMode : uint8_t { Handoff, Cancel };

// A placement the dispatcher asks of the pacer; answered on `reply` with success or an error text.
struct PointerHandoffRequest {
  uint8_t edge = kNoEdge;  // 0..3, 255 none
  double position = 0.0;
  uint64_t epoch = 0;
  base::OneShotSender<base::Status> reply;
  PointerHandoffMode mode = PointerHandoffMode::Handoff;
};

// The answer a controller-side handoff or cancel waits for: success, or the peer's error text.
using HandoffResultWaiter = base::OneShotSender<base::Status>;

struct PendingLeaseRenewal {
  uint64_t epoch = 0;
  uint64_t sequence = 0;
  base::OneShotSender<bool> waiter;
};

// Controller-side lease bookkeeping and the slots between the dispatcher, the controller
// operations and the pacer; every slot behind its own lock unless atomic.
struct SharedControlState {
  base::PoisonableMutex<PeerBoundary> peer_boundary;
  SharedControllerLease controller_lease = std::make_shared<base::PoisonableMutex<ControllerLeaseState>>();
  base::PoisonableMutex<std::optional<PointerHandoffRequest>> pointer_handoff_request;
  // Wakes the session's pacer once a request is in the slot above (a leaf lock).
  std::mutex pacer_wake_mu;
  std::function<void()> pacer_wake;
  std::shared_ptr<std::atomic<uint64_t>> controller_epoch = std::make_shared<std::atomic<uint64_t>>(0);
  std::atomic<uint64_t> highest_accepted_handoff_epoch{0};
  base::PoisonableMutex<std::map<std::pair<uint64_t, bool>, HandoffResultWaiter>> pending_handoff_results;
  std::atomic<uint64_t> renewal_counter{0};
  base::PoisonableMutex<std::optional<PendingLeaseRenewal>> pending_lease_renewal;
  base::WatchedFlag boundary_pending;  // a ReturnEdge of the current epoch waits in peer_boundary
  std::shared_ptr<std::atomic<bool>> release_failed = std::make_shared<std::atomic<bool>>(false);
  // Requested once the peer ended the session in order: its Release, Disconnect or revocation
  // arrived, or it closed the connection with an orderly code.
  base::StopFlag peer_ended;
};

// The controller's model of the input stream it sends, behind an asynchronous lock.
struct SenderStream {
  base::AsyncMutex lock;
  input::InputStreamState state;  // touched only while `lock` is held
};

// The answers to the peer's frames (HeartbeatAck, LeaseRenewAck, InputAppliedAck), taken over by
// the heartbeat loop while it waits for its tick (see heartbeat.h), in the order they came.
struct HeartbeatAnswerSlot {
  static constexpr size_t kMaxHeld = 16;  // beyond, the dispatcher answers at once itself
  std::mutex mu;
  bool loop_waiting = false;
  std::vector<ControlMessage> answers;
  bool heartbeat = false;  // a HeartbeatAck is among them
};

class ControlSession {
 public:
  std::shared_ptr<ControlWriterHandle> writer;
  std::shared_ptr<base::Notify> release_acked = std::make_shared<base::Notify>();          // wake-one
  std::shared_ptr<base::Notify> trust_revocation_acked = std::make_shared<base::Notify>(); // wake-one
  std::shared_ptr<base::Notify> disconnect_acked = std::make_shared<base::Notify>();       // wake-one
  std::shared_ptr<std::atomic<bool>> closing = std::make_shared<std::atomic<bool>>(false);
  // Closing notices (Release, TrustRevocation, Disconnect) and their acknowledgements still on
  // their way, each counted from before `closing` is set; whatever ends the session on `closing`
  // waits for them (exchanges_done wakes all).
  std::shared_ptr<std::atomic<int>> closing_exchanges = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<base::Notify> exchanges_done = std::make_shared<base::Notify>();
  std::shared_ptr<std::atomic<bool>> trust_revoked = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> remote_disconnected = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<base::PoisonableMutex<base::Instant>> last_received;
  // Set when a frame arrived after the peer had been silent past the heartbeat's limit (this
  // side slept, the link was gone): the session is lapsed and ends.
  std::shared_ptr<std::atomic<bool>> lapsed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<transport::SessionMetrics> metrics;
  // 0 none, 1 Left, 2 Right, 3 Top, 4 Bottom.
  std::shared_ptr<std::atomic<uint8_t>> controller_edge = std::make_shared<std::atomic<uint8_t>>(0);
  std::shared_ptr<base::Notify> handoff_changed = std::make_shared<base::Notify>();  // wake-all
  std::shared_ptr<InputLeaseState> lease;
  std::shared_ptr<SharedControlState> shared = std::make_shared<SharedControlState>();
  std::shared_ptr<SenderStream> sender_stream = std::make_shared<SenderStream>();
  std::atomic<uint64_t> heartbeat_counter{0};
  std::shared_ptr<base::Notify> peer_heartbeat = std::make_shared<base::Notify>();  // wake-one: a Heartbeat arrived
  std::shared_ptr<HeartbeatAnswerSlot> heartbeat_answer = std::make_shared<HeartbeatAnswerSlot>();
  // Called once the peer answered the heartbeat of their sequence or a later one, which it can only
  // have done after reading every frame queued before that heartbeat.
  std::shared_ptr<base::PoisonableMutex<std::multimap<uint64_t, std::function<void()>>>> heartbeat_waiters =
      std::make_shared<base::PoisonableMutex<std::multimap<uint64_t, std::function<void()>>>>();
  SetOnce<NegotiatedProtocol> protocol;
  std::shared_ptr<base::AsyncMutex> handoff_lock = std::make_shared<base::AsyncMutex>();
  base::PoisonableMutex<uint8_t> peer_platform{255};
};

// Builds the record around the control stream's send half and spawns its writer on `ex`.
std::shared_ptr<ControlSession> create_control_session(const base::Executor& ex, std::unique_ptr<net::quic::SendStream> send,
                                                       std::shared_ptr<transport::SessionMetrics> metrics);

// Counts one closing notice or acknowledgement on its way for as long as it lives; made before
// the session is marked closing.
class ClosingExchange {
 public:
  explicit ClosingExchange(ControlSession& session);
  ~ClosingExchange();
  ClosingExchange(const ClosingExchange&) = delete;
  ClosingExchange& operator=(const ClosingExchange&) = delete;

 private:
  std::shared_ptr<std::atomic<int>> count_;
  std::shared_ptr<base::Notify> done_;
};

// Resolves once no closing notice or acknowledgement is on its way.
base::Task<void> closing_exchanges_done(ControlSession& session);

// Sends one FileOffer; while the session is closing, sends nothing and succeeds.
base::Task<ControlResult<>> send_control_frame(ControlSession& session, std::string text);

// (high-priority depth, reliable-input depth) now; neither is a peak.
std::pair<uint64_t, uint64_t> control_queue_depths(ControlSession& session);

// Takes the pacer's pending placement out of its slot; none when empty or poisoned.
std::optional<PointerHandoffRequest> take_pending_pointer_handoff(ControlSession& session);

// The peer's return-edge report for the current controller epoch, taken once; (255, 0.0) when
// there is nothing to report.
std::pair<uint8_t, double> take_peer_boundary(ControlSession& session);

}  // namespace danvelo::control
