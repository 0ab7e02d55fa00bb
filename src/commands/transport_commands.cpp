// Transport commands: connect to a discovered device, disconnect a session, and send one input
// event or one pointer motion through a session.
#include <atomic>

#include <fmt/format.h>

#include "base/clock.h"
#include "commands/command_catalogue.h"
#include "placement/placement_service.h"
#include "control/control_session.h"
#include "control/leased_input.h"
#include "diagnostics/log.h"
#include "discovery/discovery_service.h"
#include "input/input_event_json.h"
#include "transport/outgoing_session.h"
#include "transport/session_registration.h"
#include "transport/transport_disconnect.h"
#include "transport/transport_queries.h"
#include "transport/transport_status.h"

namespace danvelo::commands {
namespace {

constexpr const char* kTarget = "transport.command";

// The IP address of an address text ("ip", "ip:port" or "[ip]:port"), if it is one.
std::optional<asio::ip::address> address_ip(const std::string& text) {
  asio::error_code ec;
  const auto ip = asio::ip::make_address(text, ec);
  if (!ec) return ip;
  return transport::parse_socket_address_ip(text);
}

// Where connect_transport dials: the device's announced entries that are IP or socket addresses,
// in their order (else its address), and the device id the announcement carried, which the
// session must prove. With `only`, just the entries at that IP address: an announcement anyone
// can make lists addresses of others beside its own, so a caller that knows where the device
// proved itself dials there alone.
base::Result<transport::DialTarget> dial_target(const discovery::DiscoveredDevice& device,
                                                const std::optional<asio::ip::address>& only) {
  if (!device.device_id) return base::fail("ERR_DISCOVERY_DEVICE_ID_MISSING");
  transport::DialTarget target{{}, device.device_id};
  for (const auto& text : device.addresses) {
    const auto ip = address_ip(text);
    if (ip && (!only || *ip == *only)) target.addresses.push_back(text);
  }
  if (target.addresses.empty() && !only) target.addresses.push_back(device.address);
  if (target.addresses.empty()) return base::fail("ERR_DISCOVERY_DEVICE_OFFLINE");
  return target;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

// Sequence numbers of input sent by this command; the receiving side wants each newer than the last.
std::atomic<uint64_t> g_input_sequence{0};

}  // namespace

void register_transport_commands(Catalogue& c) {
  c.add(sync_command(
      "connect_transport",
      [](std::string discovery_id, std::optional<std::string> address, std::shared_ptr<discovery::DiscoveryService> discovery,
         std::shared_ptr<transport::TransportService> service,
         std::shared_ptr<placement::PlacementService> placements) -> base::Result<base::json::Value> {
        diagnostics::log_line(kTarget, fmt::format("connect requested discovery_id={}", discovery_id));
        std::optional<asio::ip::address> only;
        if (address) {
          only = address_ip(*address);
          if (!only) return base::fail("address must be an IP address or a socket address");
        }
        auto found = discovery->lookup_device(discovery_id);
        base::Result<transport::DialTarget> target = found ? (*found ? dial_target(**found, only) : base::fail("ERR_DISCOVERY_DEVICE_OFFLINE"))
                                                           : base::fail(found.error());
        if (!target) {
          diagnostics::log_line(kTarget,
                                fmt::format("connect endpoint resolution failed discovery_id={} error={}", discovery_id, target.error()));
          // A placed computer that no announcement lists now is dialled by the reconnection rule at
          // the addresses where it proved itself.
          if (placements && !only && target.error() == "ERR_DISCOVERY_DEVICE_OFFLINE")
            if (auto device = placement::placed_device_of(*placements, discovery_id)) {
              diagnostics::log_line(kTarget, fmt::format("connect through the reconnection rule discovery_id={}", discovery_id));
              placement::connect_now(*placements, {discovery_id, *device});
              return transport::transport_status_json(transport::build_transport_status(*service));
            }
          return base::fail(target.error());
        }
        diagnostics::log_line(kTarget,
                              fmt::format("connect endpoint resolved discovery_id={} endpoint={}", discovery_id, join(target->addresses)));
        // The user asked for it: a deliberate disconnect ends, and the reconnection dials past its backoff.
        if (placements) placement::connect_now(*placements, {discovery_id, target->device_id.value_or("")});
        auto status = transport::connect_transport_endpoint(service, std::move(*target), discovery_id);
        if (!status) {
          diagnostics::log_line(kTarget, fmt::format("connect initiation failed error={}", status.error()));
          for (std::string_view marker : {"10048", "套接字", "端口", "os error"})
            if (status.error().find(marker) != std::string::npos) return base::fail("ERR_TRANSPORT_SERVICE_UNAVAILABLE");
          return base::fail("ERR_TRANSPORT_CONNECT_FAILED");
        }
        return transport::transport_status_json(*status);
      },
      arg::Text{"discoveryId"}, arg::OptionalText{"address"}, arg::Service<discovery::DiscoveryService>{"discovery"},
      arg::Service<transport::TransportService>{"transport"}, arg::OptionalService<placement::PlacementService>{"placements"}));

  c.add(async_command(
      "disconnect_transport",
      [](std::string session_id, std::shared_ptr<transport::TransportService> service,
         std::shared_ptr<placement::PlacementService> placements) -> base::Task<base::Result<base::json::Value>> {
        diagnostics::log_line(kTarget, fmt::format("disconnect requested session={}", session_id));
        std::vector<std::string> ids;
        for (const auto& r : transport::collect_transport_sessions(*service))
          if (r.session_id == session_id)
            for (const auto& id : {r.remote_device_id, r.discovery_id})
              if (id) ids.push_back(*id);
        // A deliberate disconnect is kept until the user connects again, across restarts; one the
        // disk does not take holds for this run, and the answer says so ("placementsNotKept").
        std::string not_kept;
        if (placements && !ids.empty()) not_kept = placement::begin_deliberate_disconnect(*placements, session_id, ids);
        auto status = co_await transport::disconnect_transport_session(service, session_id);
        if (!status) {
          if (placements && !ids.empty()) placement::undo_deliberate_disconnect(*placements, session_id, ids);
          co_return base::fail(status.error());
        }
        base::json::Value out = transport::transport_status_json(*status);
        if (!not_kept.empty()) out["placementsNotKept"] = not_kept;
        co_return out;
      },
      arg::Text{"sessionId"}, arg::Service<transport::TransportService>{"transport"},
      arg::OptionalService<placement::PlacementService>{"placements"}));

  c.add(async_command(
      "send_transport_input",
      [](std::string session_id, input::InputPayload payload,
         std::shared_ptr<transport::TransportService> service) -> base::Task<base::Result<base::json::Value>> {
        std::shared_ptr<control::ControlSession> control;
        {
          auto live = service->live.lock();
          if (!live) co_return base::fail("ERR_TRANSPORT_ACTIVE_SESSION_LOCKED");
          if (auto it = (*live)->find(session_id); it != (*live)->end()) control = it->second.control;
        }
        if (!control) co_return base::fail("ERR_TRANSPORT_NO_AUTHED_SESSION");
        input::InputEvent event{g_input_sequence.fetch_add(1) + 1, static_cast<uint64_t>(base::system_clock().unix_micros()),
                                std::move(payload)};
        const uint64_t epoch = control->shared->controller_epoch->load();
        auto sent = co_await control::send_leased_input(control, epoch, std::move(event));
        if (!sent) co_return base::fail(control::format_control_error(sent.error()));
        co_return transport::transport_status_json(transport::build_transport_status(*service));
      },
      arg::Text{"sessionId"}, arg::Record<input::InputPayload>{"event", &input::read_input_payload},
      arg::Service<transport::TransportService>{"transport"}));

  c.add(sync_command(
      "send_transport_pointer",
      [](std::string session_id, int32_t dx, int32_t dy, uint64_t,
         std::shared_ptr<transport::TransportService> service) -> base::Result<base::json::Value> {
        auto status = transport::send_session_pointer(*service, session_id, dx, dy);
        if (!status) return base::fail(status.error());
        return transport::transport_status_json(*status);
      },
      arg::Text{"sessionId"}, arg::I32{"dx"}, arg::I32{"dy"}, arg::U64{"timestampMicros"},
      arg::Service<transport::TransportService>{"transport"}));
}

}  // namespace danvelo::commands
