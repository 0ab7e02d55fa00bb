#include "startup/shutdown.h"

#include <fmt/format.h>

#include "base/async_pool.h"
#include "base/thread.h"
#include "clipboard/clipboard_sync.h"
#include "diagnostics/log.h"
#include "discovery/discovery_service.h"
#include "placement/placement_service.h"
#include "input/capture_service.h"
#include "pairing/pairing_service.h"
#include "sharing/sharing_service.h"
#include "sharing/topology.h"
#include "transfer/net/transfer_endpoint.h"
#include "transport/transport_service.h"
#include "validation/interop_validation.h"

namespace danvelo::startup {
namespace {

size_t live_sessions(transport::TransportService& service) {
  auto table = service.live.lock();
  return table ? (*table)->size() : 0;
}

}  // namespace

void shutdown_services(runtime::ServiceRegistry& registry, std::chrono::milliseconds session_grace) {
  diagnostics::log_line("app", "event=shutdown_start");
  // The sessions first: closing the endpoint ends every session and attempt on it; each session's
  // receivers then drop its input lease, which releases what a controlling peer holds pressed.
  if (auto placements = registry.find<placement::PlacementService>()) placement::stop_placement_service(*placements);
  auto transport = registry.find<transport::TransportService>();
  size_t left = 0;
  if (transport) {
    transport::shutdown_transport_endpoint(*transport);
    const auto until = std::chrono::steady_clock::now() + session_grace;
    while ((left = live_sessions(*transport)) > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Then the services in the reverse of their start order.
  if (auto endpoint = registry.find<transfer::TransferEndpointState>())
    if (auto quic = transfer::transfer_endpoint_snapshot(*endpoint)) quic->close();
  if (auto topology = registry.find<sharing::TopologyService>()) topology->stop.request();
  if (auto validation = registry.find<validation::ValidationState>()) validation->stop.request();
  if (auto discovery = registry.find<discovery::DiscoveryService>()) discovery->shutdown();
  if (auto sharing = registry.find<sharing::SharingService>()) {
    sharing->stopping.request();
    // Ends the input forwarder, which otherwise waits for input for as long as the runtime runs.
    if (sharing->forwarder_tx) sharing->forwarder_tx->close();
    input::capture_force_disable_remote_control();
  }
  if (auto capture = registry.find<input::CaptureService>()) (void)input::stop_capture_service(*capture);
  // The pairing threads end here, before the application's event queue can go.
  if (auto pairing = registry.find<pairing::PairingService>()) pairing::stop_pairing_service(*pairing);
  clipboard::flush_clipboard_peers();  // what the peers hold, as the sessions left it
  diagnostics::log_line("app", fmt::format("event=shutdown_services_stopped live_sessions_left={}", left));
}

void end_services_and_runtime(runtime::ServiceRegistry& registry, RuntimeThreads* threads) {
  shutdown_services(registry);
  registry.clear();
  if (threads) threads->finish();
}

RuntimeThreads::RuntimeThreads(asio::io_context& context, size_t threads, const std::string& name_prefix)
    : context_(context), work_(context.get_executor()) {
  running_ = threads;
  for (size_t i = 0; i < threads; ++i) {
    threads_.push_back(base::spawn_named(fmt::format("{}-{}", name_prefix, i), [this] {
      context_.run();
      std::lock_guard lock(mutex_);
      --running_;
      cv_.notify_all();
    }));
  }
}

void RuntimeThreads::finish(std::chrono::milliseconds grace) {
  if (threads_.empty()) return;
  work_.reset();
  bool drained = false;
  {
    std::unique_lock lock(mutex_);
    drained = cv_.wait_for(lock, grace, [this] { return running_ == 0; });
  }
  diagnostics::log_line("app", fmt::format("event=runtime_stopped drained={}", drained));
  context_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  base::wait_for_blocking_jobs(context_);
}

}  // namespace danvelo::startup
