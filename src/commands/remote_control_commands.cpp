// Taking and giving back control of a peer directly, without an edge crossing, and placing one
// connected peer at a side of the desktop.
#include "app/runtime_status.h"
#include "base/async.h"
#include "commands/command_catalogue.h"
#include "input/capture_service.h"
#include "sharing/edge_layout.h"
#include "sharing/remote_control.h"
#include "sharing/sharing_service.h"
#include "sharing/topology.h"

// GCC 12 misreads the coroutine frame's own allocator as a mismatch once a coroutine is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace danvelo::commands {
namespace {

using input::CaptureService;
using sharing::SharingService;
using sharing::TopologyService;

// The capture side of the sharing commands; the permission state only where a row takes it.
sharing::SharingCommandPorts capture_ports(std::shared_ptr<CaptureService> capture, std::shared_ptr<app::PermissionStateStore> permissions) {
  sharing::SharingCommandPorts ports;
  ports.capture_permitted = [permissions] { return permissions && app::refresh_permission_status(*permissions).capture_ready; };
  ports.ensure_capture_running = [capture]() -> base::Status {
    if (input::capture_status_snapshot(*capture).running) return {};
    if (auto started = input::start_capture_service(*capture); !started) return base::fail(started.error());
    return {};
  };
  ports.set_remote_control_capture = [capture](bool enabled) -> base::Status {
    if (auto set = input::set_remote_control_capture(*capture, enabled); !set) return base::fail(set.error());
    return {};
  };
  return ports;
}

// The monitor ids of the current topology, or its error.
std::function<base::Result<std::vector<std::string>>()> topology_monitor_ids(std::shared_ptr<TopologyService> topology) {
  return [topology]() -> base::Result<std::vector<std::string>> {
    auto snapshot = sharing::topology_snapshot(*topology);
    if (!snapshot) return base::fail(snapshot.error());
    std::vector<std::string> ids;
    for (const auto& m : snapshot->monitors) ids.push_back(m.id);
    return ids;
  };
}

// The status as the reply's JSON.
base::Task<base::Result<base::json::Value>> status_reply(base::Task<base::Result<sharing::SharingStatus>> body) {
  auto status = co_await std::move(body);
  if (!status) co_return base::fail(status.error());
  co_return sharing::sharing_status_json(*status);
}

}  // namespace

void register_remote_control_commands(Catalogue& c) {
  c.add(async_command(
      "start_remote_control",
      [](std::string session_id, std::shared_ptr<CaptureService> capture, std::shared_ptr<SharingService> sharing,
         std::shared_ptr<app::PermissionStateStore> permissions) {
        return status_reply(sharing::start_remote_control_body(
            std::move(sharing), capture_ports(std::move(capture), std::move(permissions)), std::move(session_id)));
      },
      arg::Text{"sessionId"}, arg::Service<CaptureService>{"capture"}, arg::Service<SharingService>{"sharing"},
      arg::Service<app::PermissionStateStore>{"permissions"}));
  c.add(async_command(
      "stop_remote_control",
      [](std::shared_ptr<CaptureService> capture, std::shared_ptr<SharingService> sharing) {
        return status_reply(sharing::stop_remote_control_body(std::move(sharing), capture_ports(std::move(capture), nullptr)));
      },
      arg::Service<CaptureService>{"capture"}, arg::Service<SharingService>{"sharing"}));
  c.add(async_command(
      "arm_remote_edge",
      [](std::string session_id, std::string monitor_id, sharing::EdgeDirection side, std::shared_ptr<CaptureService> capture,
         std::shared_ptr<SharingService> sharing, std::shared_ptr<TopologyService> topology,
         std::shared_ptr<app::PermissionStateStore> permissions) {
        auto ports = capture_ports(std::move(capture), std::move(permissions));
        ports.monitor_ids = topology_monitor_ids(std::move(topology));
        return status_reply(sharing::arm_remote_edge_body(std::move(sharing), std::move(ports), std::move(session_id),
                                                          std::move(monitor_id), side));
      },
      arg::Text{"sessionId"}, arg::Text{"monitorId"}, arg::Record<sharing::EdgeDirection>{"direction", sharing::read_edge_direction},
      arg::Service<CaptureService>{"capture"}, arg::Service<SharingService>{"sharing"}, arg::Service<TopologyService>{"topology"},
      arg::Service<app::PermissionStateStore>{"permissions"}));
}

}  // namespace danvelo::commands
