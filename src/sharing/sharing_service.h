#pragma once
// The sharing service: starts the forwarding loop and the watchdog over the service's state and
// gives the capture service its event sink. Including this header brings every part of it.
#include <memory>
#include <optional>

#include "base/async.h"
#include "base/clock.h"
#include "input/capture_sink.h"
#include "runtime/app_handle.h"
#include "sharing/edge_handoff.h"
#include "sharing/input_forwarding.h"
#include "sharing/sharing_layout.h"
#include "sharing/sharing_ports.h"
#include "sharing/sharing_return.h"
#include "sharing/sharing_state.h"
#include "sharing/sharing_status.h"
#include "sharing/sharing_watchdog.h"

namespace danvelo::transport {
class TransportService;
}

namespace danvelo::sharing {

struct SharingOptions {
  std::shared_ptr<const base::Clock> clock;  // unset: the system clock
  bool spawn_tasks = true;                   // false: tests drive the forwarder and watchdog
  std::optional<SharingPorts> ports;         // unset: transport_sharing_ports
};

// Builds the service and, unless told otherwise, spawns the forwarding loop and the watchdog
// (each holding a weak reference). Never fails.
SharingServiceHandle start_sharing_service(base::Executor executor, std::shared_ptr<transport::TransportService> transport,
                                           runtime::AppHandle* app, SharingOptions options = {});

// The capture event sink (a weak reference to the service).
std::shared_ptr<input::CaptureEventSink> make_capture_event_sink(const SharingServiceHandle& service);

}  // namespace danvelo::sharing
