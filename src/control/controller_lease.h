#pragma once
// The controller side's view of the lease it holds on a peer, and the release credential: the
// few cells the forced release of a handoff needs, kept by the transport after the session may
// have gone (it holds neither the writer nor the connection).
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/poisonable_mutex.h"
#include "base/stop_flag.h"

namespace danvelo::control {

// Behind its own mutex (rank ControllerShort).
struct ControllerLeaseState {
  uint64_t epoch = 0;  // the lease whose renewal was last confirmed; 0 none
  std::optional<base::Instant> last_confirmed_renewal;
};

using SharedControllerLease = std::shared_ptr<base::PoisonableMutex<ControllerLeaseState>>;

struct ReleaseCredential {
  SharedControllerLease lease;
  std::shared_ptr<std::atomic<bool>> release_failed;
  std::shared_ptr<std::atomic<uint64_t>> controller_epoch;
  // Requested once the peer ended the session in order (its Release, Disconnect or revocation,
  // or its orderly close): its side of the session, and the lease with it, is gone.
  base::StopFlag peer_ended;
};

}  // namespace danvelo::control
