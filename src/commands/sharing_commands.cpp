// Screen-sharing commands: the sharing status and its error, the display topology, the edge
// layout the front end manages, and the capture service's status, start, stop and loopback.
#include "app/runtime_status.h"
#include "commands/command_catalogue.h"
#include "input/capture_service.h"
#include "pairing/pairing_status.h"
#include "sharing/edge_layout.h"
#include "sharing/sharing_service.h"
#include "sharing/topology.h"

namespace danvelo::commands {
namespace {

using app::PermissionStateStore;
using input::CaptureService;
using sharing::SharingService;
using sharing::TopologyService;

base::Result<base::json::Value> capture_answer(base::Result<input::CaptureStatus> status) {
  if (!status) return base::fail(status.error());
  return input::capture_status_json(*status);
}

}  // namespace

base::Task<base::Result<base::json::Value>> configure_sharing_layout_body(sharing::EdgeLayout layout,
                                                                          std::shared_ptr<CaptureService> capture,
                                                                          std::shared_ptr<SharingService> service,
                                                                          std::shared_ptr<TopologyService> topology,
                                                                          std::shared_ptr<pairing::PairingService> pairing,
                                                                          std::shared_ptr<PermissionStateStore> permissions) {
  if (auto valid = sharing::validate_edge_layout(layout, sharing::kLayoutMaxDevices, sharing::kLayoutSideCapacity); !valid)
    co_return base::fail(valid.error());
  auto paired = pairing::pairing_status_snapshot(*pairing);
  if (!layout.placements.empty()) {
    for (const auto& p : layout.placements) {
      bool trusted = false;
      for (const auto& d : paired.trusted_devices) trusted = trusted || d.device_id == p.device_id;
      if (!trusted) co_return base::fail("ERR_LAYOUT_UNTRUSTED_DEVICE");
    }
    if (auto allowed = app::require_input_monitoring(*permissions); !allowed)
      co_return base::fail("ERR_CAPTURE_PERMISSION_REQUIRED:" + allowed.error());
    if (!input::capture_status_snapshot(*capture).running) {
      if (auto started = input::start_capture_service(*capture); !started) co_return base::fail("ERR_CAPTURE_START_FAILED:" + started.error());
    }
  }
  if (auto topo = sharing::topology_snapshot(*topology); !topo) co_return base::fail(topo.error());
  auto status = co_await sharing::apply_sharing_layout(service, std::move(layout));
  if (!status) co_return base::fail(status.error());
  co_return sharing::sharing_status_json(*status);
}

void register_sharing_commands(Catalogue& c) {
  c.add(sync_command(
      "sharing_status",
      [](std::shared_ptr<SharingService> s) -> base::json::Value { return sharing::sharing_status_json(sharing::sharing_status_snapshot(*s)); },
      arg::Service<SharingService>{"sharing"}));
  c.add(sync_command(
      "clear_sharing_error",
      [](std::shared_ptr<SharingService> s) -> base::json::Value {
        sharing::clear_sharing_error_body(*s);
        return sharing::sharing_status_json(sharing::sharing_status_snapshot(*s));
      },
      arg::Service<SharingService>{"sharing"}));
  c.add(sync_command(
      "display_topology",
      [](std::shared_ptr<TopologyService> t) -> base::Result<base::json::Value> {
        auto snapshot = sharing::topology_snapshot(*t);
        if (!snapshot) return base::fail(snapshot.error());
        return sharing::display_topology_json(*snapshot);
      },
      arg::Service<TopologyService>{"topology"}));
  c.add(async_command("configure_sharing_layout", configure_sharing_layout_body,
                      arg::Record<sharing::EdgeLayout>{"layout", sharing::read_edge_layout}, arg::Service<CaptureService>{"capture"},
                      arg::Service<SharingService>{"sharing"}, arg::Service<TopologyService>{"topology"},
                      arg::Service<pairing::PairingService>{"pairing"}, arg::Service<PermissionStateStore>{"permissions"}));

  c.add(sync_command(
      "capture_status",
      [](std::shared_ptr<CaptureService> capture) -> base::json::Value {
        return input::capture_status_json(input::capture_status_snapshot(*capture));
      },
      arg::Service<CaptureService>{"capture"}));
  c.add(sync_command(
      "start_input_capture",
      [](std::shared_ptr<CaptureService> capture, std::shared_ptr<PermissionStateStore> permissions) -> base::Result<base::json::Value> {
        if (!app::refresh_permission_status(*permissions).capture_ready) return base::fail(app::kErrPermissionInputMonitoring);
        return capture_answer(input::start_capture_service(*capture));
      },
      arg::Service<CaptureService>{"capture"}, arg::Service<PermissionStateStore>{"permissions"}));
  c.add(sync_command(
      "stop_input_capture",
      [](std::shared_ptr<CaptureService> capture) { return capture_answer(input::stop_capture_service(*capture)); },
      arg::Service<CaptureService>{"capture"}));
  c.add(sync_command(
      "set_input_loopback",
      [](bool enabled, std::shared_ptr<CaptureService> capture) { return capture_answer(input::set_local_loopback(*capture, enabled)); },
      arg::Bool{"enabled"}, arg::Service<CaptureService>{"capture"}));
}

}  // namespace danvelo::commands
