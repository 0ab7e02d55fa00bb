// Pairing commands: start, confirm and reject a pairing, the pairing status and this device's
// device code.
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "commands/command_catalogue.h"
#include "diagnostics/log.h"
#include "discovery/discovery_service.h"
#include "pairing/pairing_operations.h"
#include "pairing/pairing_status.h"

namespace danvelo::commands {
namespace {
using namespace std::chrono_literals;

constexpr const char* kTarget = "pairing.command";
constexpr auto kEndpointWait = 500ms;
constexpr auto kEndpointRetry = 50ms;

// The address part of an announced "a.b.c.d:port" or "[v6]:port" text.
std::optional<asio::ip::address> endpoint_address(std::string_view text) {
  std::string host;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(1, close - 1));
  } else {
    const auto colon = text.rfind(':');
    host = std::string(colon == std::string_view::npos ? text : text.substr(0, colon));
  }
  asio::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return address;
}

struct ResolvedTarget {
  std::vector<std::string> endpoints;
  std::optional<std::string> device_id;
};

// IPv4 endpoints while they appear within the wait; after it, any usable address but an IPv6
// link-local one.
base::Result<ResolvedTarget> resolve_pairing_endpoints(discovery::DiscoveryService& discovery, const std::string& discovery_id) {
  const auto deadline = std::chrono::steady_clock::now() + kEndpointWait;
  for (;;) {
    auto found = discovery.lookup_device(discovery_id);
    if (!found) return base::fail(found.error());
    if (!*found) return base::fail("ERR_DISCOVERY_DEVICE_OFFLINE");
    const auto& device = **found;
    if (!device.pairing_ready) return base::fail("ERR_DISCOVERY_PAIRING_NOT_READY");
    // Only an announced device id lets the session prove it reached the device the user picked.
    if (!device.device_id) return base::fail("ERR_DISCOVERY_DEVICE_ID_MISSING");
    ResolvedTarget target{{}, device.device_id};
    for (const auto& text : device.addresses) {
      auto address = endpoint_address(text);
      if (address && address->is_v4()) target.endpoints.push_back(text);
    }
    if (!target.endpoints.empty()) return target;
    if (std::chrono::steady_clock::now() >= deadline) {
      for (const auto& text : device.addresses) {
        auto address = endpoint_address(text);
        if (address && !(address->is_v6() && address->to_v6().is_link_local())) target.endpoints.push_back(text);
      }
      if (target.endpoints.empty()) return base::fail("ERR_DISCOVERY_NO_IPV4");
      return target;
    }
    std::this_thread::sleep_for(kEndpointRetry);
  }
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ",";
    out += item;
  }
  return out;
}

}  // namespace

void register_pairing_session_commands(Catalogue& c) {
  c.add(sync_command(
      "pairing_status",
      [](std::shared_ptr<pairing::PairingService> service) { return pairing::to_json(pairing::pairing_status_snapshot(*service)); },
      arg::Service<pairing::PairingService>{"pairing"}));
  c.add(sync_command(
      "get_device_code", [](std::shared_ptr<pairing::PairingService> service) { return pairing::local_device_code(*service); },
      arg::Service<pairing::PairingService>{"pairing"}));
  c.add(sync_command(
      "start_pairing",
      [](std::string discovery_id, std::optional<std::string> pairing_code, std::shared_ptr<discovery::DiscoveryService> discovery,
         std::shared_ptr<pairing::PairingService> service) -> base::Result<base::json::Value> {
        diagnostics::log_line(kTarget, fmt::format("start requested discovery_id={} has_code={}", discovery_id,
                                                   pairing_code ? "true" : "false"));
        auto target = resolve_pairing_endpoints(*discovery, discovery_id);
        if (!target) {
          diagnostics::log_line(kTarget, fmt::format("start rejected discovery_id={} error={}", discovery_id, target.error()));
          return base::fail(target.error());
        }
        diagnostics::log_line(kTarget,
                              fmt::format("endpoints resolved discovery_id={} endpoints={}", discovery_id, join(target->endpoints)));
        auto status = pairing::start_outgoing_pairing(service, discovery_id, target->endpoints, std::move(pairing_code),
                                                      target->device_id);
        if (!status) {
          diagnostics::log_line(kTarget, fmt::format("start failed error={}", pairing::format_pairing_error(status.error())));
          return base::fail(pairing::pairing_command_error(status.error()));
        }
        return pairing::to_json(*status);
      },
      arg::Text{"discoveryId"}, arg::OptionalText{"pairingCode"}, arg::Service<discovery::DiscoveryService>{"discovery"},
      arg::Service<pairing::PairingService>{"pairing"}));
  c.add(sync_command(
      "confirm_pairing",
      [](std::string session_id, std::shared_ptr<pairing::PairingService> service) -> base::Result<base::json::Value> {
        diagnostics::log_line(kTarget, fmt::format("confirm requested session={}", session_id));
        auto status = pairing::confirm_pairing_session(*service, session_id);
        if (!status) {
          diagnostics::log_line(kTarget, fmt::format("confirm failed session={} error={}", session_id,
                                                     pairing::format_pairing_error(status.error())));
          return base::fail(pairing::pairing_command_error(status.error()));
        }
        return pairing::to_json(*status);
      },
      arg::Text{"sessionId"}, arg::Service<pairing::PairingService>{"pairing"}));
  c.add(sync_command(
      "reject_pairing",
      [](std::string session_id, std::shared_ptr<pairing::PairingService> service) -> base::Result<base::json::Value> {
        diagnostics::log_line(kTarget, fmt::format("reject requested session={}", session_id));
        auto status = pairing::reject_pairing_session(*service, session_id);
        if (!status) {
          diagnostics::log_line(kTarget, fmt::format("reject failed session={} error={}", session_id,
                                                     pairing::format_pairing_error(status.error())));
          return base::fail(pairing::pairing_command_error(status.error()));
        }
        return pairing::to_json(*status);
      },
      arg::Text{"sessionId"}, arg::Service<pairing::PairingService>{"pairing"}));
}

}  // namespace danvelo::commands
