#pragma once
// The controller's side of the input lease on one session: the pointer handoff with its result,
// the cancel with its fall-back wait for the confirmed expiry, and input sent under the lease.
//
// Lock order: handoff_lock -> sender_stream -> one short mutex (ControllerLeaseState, pending
// handoff results or the peer pointer-boundary record), never held across a wait.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/async.h"
#include "base/clock.h"
#include "base/stop_flag.h"
#include "control/control_error.h"
#include "control/control_message.h"
#include "control/controller_lease.h"
#include "input/input_event.h"

namespace danvelo::control {

class ControlSession;

// A cancel's HandoffResult is awaited this long.
inline constexpr std::chrono::milliseconds kHandoffResultTimeout{1500};
// A handoff is given up within kHandoffGiveUp of its request: its HandoffResult is awaited for
// kHandoffAnswerTimeout, and the HandoffCancel that follows a failure for the rest.
inline constexpr std::chrono::milliseconds kHandoffGiveUp{1000};
inline constexpr std::chrono::milliseconds kHandoffAnswerTimeout{750};
inline constexpr std::chrono::seconds kConfirmedLeaseExpiry{6};

// round(position x 1,000,000), halves away from zero, clamped to the u32 range.
uint32_t handoff_position_millionths(double position);

// The slim credential of a session (shares its cells; keeps no writer or connection alive).
std::shared_ptr<ReleaseCredential> release_credential(const ControlSession& session);

base::Task<ControlResult<>> request_pointer_handoff(std::shared_ptr<ControlSession> session, uint64_t epoch, uint8_t entry_edge,
                                                    double position);
// Sends `message` (PointerHandoff or HandoffCancel) and waits for the matching HandoffResult
// until `deadline`.
base::Task<ControlResult<>> await_handoff_result(std::shared_ptr<ControlSession> session, ControlMessage message, uint64_t epoch,
                                                 bool is_handoff, base::Instant deadline);
// `stop` ends the fall-back wait for the confirmed expiry (see await_confirmed_lease_expiry).
base::Task<ControlResult<>> cancel_pointer_handoff(std::shared_ptr<ControlSession> session, uint64_t epoch,
                                                   base::StopFlag stop = {});
ControlResult<base::Instant> confirmed_expiry_deadline(const ReleaseCredential& credential, uint64_t epoch);
// Waits until the peer's lease for `epoch` has surely run out. Ends at once, with success, when
// the peer ended the session in order (its lease went with it), also while waiting; and when
// `stop` is requested: a stopping program closes every session, which ends the peer's lease too.
base::Task<ControlResult<>> await_confirmed_lease_expiry(std::shared_ptr<ReleaseCredential> credential, uint64_t epoch,
                                                         base::StopFlag stop = {});
// Whether this side held, or holds, the lease of `epoch` on the session: a handoff of that
// epoch succeeded.
bool lease_granted(const ControlSession& session, uint64_t epoch);

// A remote-control stop decided on the controlled side (the pacer): the session starts closing,
// its controller epoch is cleared and the reason logged as "event=handoff_failed error=...".
// The caller drops or releases the lease itself.
void mark_handoff_failed(ControlSession& session, std::string_view reason);

}  // namespace danvelo::control
