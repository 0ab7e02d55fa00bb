#pragma once
// Input forwarding while control is remote: pointer motion into the session's accumulator, keys,
// buttons and lock state through the forwarder queue, and the periodic state sync.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/async.h"
#include "base/async_channel.h"
#include "base/result.h"
#include "input/input_event.h"
#include "input/input_stream.h"
#include "sharing/sharing_state.h"

namespace danvelo::sharing {

inline constexpr std::chrono::milliseconds kStateSyncPeriod{1000};

// Input forwarding (sink operations while control is remote).
base::Status forward_input_event(const SharingServiceHandle& service, input::InputPayload payload);
base::Status forward_lock_state(const SharingServiceHandle& service, input::LockState locks);
base::Status forward_pointer_motion(const SharingServiceHandle& service, int32_t dx, int32_t dy);

// The forwarding loop's state, driven by input_forwarding_loop (tests drive it directly).
class InputForwarder {
 public:
  explicit InputForwarder(std::weak_ptr<SharingService> service) : service_(std::move(service)) {}
  // False when the service is gone.
  base::Task<bool> handle(ForwarderMessage message);
  base::Task<bool> tick();
  uint64_t sequence() const { return sequence_; }

 private:
  // A lock-state message (`locks` set, no payload) becomes a state sync of the model after any reset.
  // `periodic`: the ticker's state sync, which rides with the session's next write.
  base::Task<bool> send(SharingRoute route, std::optional<input::InputPayload> payload, std::optional<input::LockState> locks,
                        uint64_t timestamp, bool periodic = false);
  std::weak_ptr<SharingService> service_;
  std::optional<SharingRoute> current_route_;
  input::InputStreamState stream_state_;
  std::optional<input::LockState> known_locks_;
  uint64_t sequence_ = 0;
};

base::Task<void> input_forwarding_loop(std::weak_ptr<SharingService> service, std::shared_ptr<base::Channel<ForwarderMessage>> rx);

bool route_is_current(SharingService& service, const SharingRoute& route);

}  // namespace danvelo::sharing
