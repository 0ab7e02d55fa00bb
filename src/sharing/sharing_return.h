#pragma once
// The ends of remote control: the return when the peer's pointer reaches the return edge, the
// forced disable that releases the peer's lease, and the failure path.
#include <chrono>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/result.h"
#include "sharing/sharing_state.h"

namespace danvelo::sharing {

inline constexpr std::chrono::milliseconds kDisableCooldown{350};

// Whether the peer's return-edge notice for `session_id` leads back here (records its ratio).
bool peer_reached_return_edge(SharingService& service, std::string_view session_id);
void return_to_local(const SharingServiceHandle& service);

// Return to local and forced disable.
base::Task<base::Status> force_disable_remote_control(SharingServiceHandle service);
void fail_sharing(const SharingServiceHandle& service, std::string error);
void record_sharing_failure(SharingService& service, const std::string& error);

}  // namespace danvelo::sharing
