#pragma once
// Input sent under the controller's lease: key, button, wheel and state events as LeasedInput
// frames on the reliable-input queue, checked against the epoch and the sender's stream model.
#include <cstdint>
#include <memory>

#include "base/async.h"
#include "control/control_error.h"
#include "input/input_event.h"

namespace danvelo::control {

class ControlSession;

// How a leased event leaves: at once (it is done when written), or with the next write of the
// session, the next heartbeat at the latest (it is done when queued and gives no input-applied
// latency sample; for the periodic state sync).
enum class LeasedSend { Now, WithNextWrite };

base::Task<ControlResult<>> send_leased_input(std::shared_ptr<ControlSession> session, uint64_t epoch, input::InputEvent event,
                                              LeasedSend how = LeasedSend::Now);

}  // namespace danvelo::control
