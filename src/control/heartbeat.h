#pragma once
// The heartbeat of one session: every 250 ms it ends a session silent for 15 s, renews the
// lease this side holds on the peer (750 ms after the last confirmation, 1 s per attempt, given
// up 2.4 s after the last confirmation) and sends a Heartbeat. A lease given up while the peer
// has been silent for a whole renewal attempt ends the session at once. A tick's frames leave in
// one write (the answers to the peer's Heartbeats, a LeaseRenew when one is due, the Heartbeat),
// and the renewal's acknowledgement is waited for after it.
// The peer's Heartbeat arriving when the next tick is at most half a period away brings the tick
// forward, and the tick answers it: the acknowledgement and this side's Heartbeat (and a renewal
// due then) leave in one write; the next tick then follows a period and kHeartbeatFollowSlack
// later, so that the peer's next Heartbeat comes first again. The two sides then tick in one phase, and the
// period stays 250 ms on average (the follower's ticks are at most 250 ms plus the slack apart).
// Over a slow path (round trip of a quarter period or more) ticks keep their own time, as
// both sides bringing theirs forward would chase each other.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/async.h"
#include "base/async_channel.h"
#include "control/control_error.h"
#include "control/control_message.h"
#include "net/quic/quic.h"

namespace danvelo::control {

class ControlSession;

inline constexpr std::chrono::milliseconds kHeartbeatInterval{250};
inline constexpr std::chrono::milliseconds kHeartbeatFollowSlack{25};
inline constexpr std::chrono::seconds kHeartbeatSilenceLimit{15};
inline constexpr std::chrono::seconds kHeartbeatSendDeadline{15};
inline constexpr std::chrono::milliseconds kLeaseRenewInterval{750};
inline constexpr std::chrono::seconds kLeaseRenewDeadline{1};
inline constexpr std::chrono::milliseconds kLeaseRenewGiveUp{2400};
inline constexpr std::chrono::seconds kLeaseLostSilenceLimit = kLeaseRenewDeadline;

// The renewal step's error once the lease is given up.
inline constexpr const char* kRenewalGivenUp = "ERR_TRANSPORT_RENEWAL_TIMEOUT_WAIT";

// Runs until the session ends; success, or the text form of the error that ended it.
base::Task<std::expected<void, std::string>> heartbeat_loop(std::shared_ptr<net::quic::Connection> connection,
                                                            std::shared_ptr<ControlSession> session);

// Queues a Heartbeat after whatever the session has queued so far; `answered` runs (on the
// dispatcher's task) once the peer answers it or a later heartbeat, never when the session ends
// first. Fails as queueing the frame does.
base::Task<ControlResult<>> queue_heartbeat_then(ControlSession& session, std::function<void()> answered);
// The peer answered heartbeat `sequence`: the waiters of it and of every earlier one run.
void heartbeat_answered(ControlSession& session, uint64_t sequence);

// An answer to one of the peer's frames (HeartbeatAck, LeaseRenewAck, InputAppliedAck): true when
// the heartbeat loop, waiting for its tick, takes it over (it is woken, and writes it at once, with
// its tick when a Heartbeat brought that forward, so that answers to frames that came together
// leave together); false when the caller writes it.
bool hand_answer_to_loop(ControlSession& session, const ControlMessage& answer);

// One renewal step of the heartbeat (exposed for tests).
base::Task<ControlResult<>> renew_controller_lease(std::shared_ptr<ControlSession> session);

}  // namespace danvelo::control
