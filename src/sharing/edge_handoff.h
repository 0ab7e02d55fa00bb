#pragma once
// Edge entry: the local pointer at a placed side asks the peer placed there to take it, and the
// edge refuses toward a peer that is silent, or let a handoff go unanswered, until it is heard
// again (the status names its session as unreachable meanwhile).
#include <chrono>
#include <cstdint>

#include "base/result.h"
#include "control/heartbeat.h"
#include "sharing/sharing_state.h"

namespace danvelo::sharing {

inline constexpr std::chrono::milliseconds kHandoffFailureCooldown{200};
inline constexpr std::chrono::milliseconds kMustLeaveTimeout{600};
inline constexpr double kHandoffEdgeSlack = 12.0;  // along the edge, past a segment's ends
// A peer heard from every heartbeat period: silent for longer than two, the link is taken for dead
// and the edge refuses toward it at once, without a try, until it is heard again.
inline constexpr auto kSilentPeerLimit = 2 * control::kHeartbeatInterval;

// The body of the capture sink's observe_local_pointer, with the cursor position the capture
// service read.
base::Status observe_local_pointer(const SharingServiceHandle& service, double x, double y, int32_t dx, int32_t dy);

}  // namespace danvelo::sharing
