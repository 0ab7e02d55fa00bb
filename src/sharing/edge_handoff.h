#pragma once
// Edge entry: the local pointer at a placed side asks the peer placed there to take it, and the
// edge refuses toward a peer that let a handoff go unanswered until it is heard again.
#include <chrono>
#include <cstdint>

#include "base/result.h"
#include "sharing/sharing_state.h"

namespace danvelo::sharing {

inline constexpr std::chrono::milliseconds kHandoffFailureCooldown{200};
inline constexpr std::chrono::milliseconds kMustLeaveTimeout{600};
inline constexpr double kHandoffEdgeSlack = 12.0;  // along the edge, past a segment's ends

// The body of the capture sink's observe_local_pointer, with the cursor position the capture
// service read.
base::Status observe_local_pointer(const SharingServiceHandle& service, double x, double y, int32_t dx, int32_t dy);

}  // namespace danvelo::sharing
