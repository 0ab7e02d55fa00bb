#pragma once
// The start-up sequence: creates every long-lived service in a fixed order, hands each to the
// application as managed state, opens the main window and the tray and logs the timings.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "app/desktop_shell.h"
#include "base/clock.h"
#include "base/result.h"
#include "identity/identity_error.h"
#include "identity/identity_store.h"
#include "identity/identity_summary.h"
#include "input/capture_service.h"
#include "pairing/pairing_service.h"
#include "runtime/service_registry.h"

namespace danvelo::app {

inline constexpr std::chrono::seconds kPageLoadTimeout{20};
inline constexpr const char* kMainWindowTitle = "Danvelo";
inline constexpr const char* kMainWindowPage = "index.html";
inline constexpr uint16_t kTransferUdpPort = 24817;

// A service whose subsystem has not been built yet: the setup sequence holds it at its place
// in the order (and in the abort guard) without knowing its type.
using PendingService = std::shared_ptr<void>;

using IdentityHandle = std::shared_ptr<identity::IdentityStore>;
using CaptureHandle = std::shared_ptr<input::CaptureService>;

// The pairing service behind the pending handle the default pairing step returned (the service's
// own reference, not the application's); none for any other value.
std::shared_ptr<pairing::PairingService> started_pairing_service(const PendingService& pending);

// The text of an identity error as start-up reports it.
std::string to_setup_error(const identity::IdentityError& error);

// The steps that start other subsystems' services. default_setup_steps() calls the services
// that exist and keeps a placeholder for the others; tests replace steps to script failures.
struct SetupSteps {
  std::function<base::Result<std::filesystem::path>()> resolve_data_dir;
  std::function<void(const std::filesystem::path&)> restore_clipboard_sync;
  std::function<void(const std::filesystem::path&)> restore_disallow_flash;
  std::function<base::Result<IdentityHandle>(const std::filesystem::path&)> load_or_create_identity;
  std::function<PendingService(const std::filesystem::path&, const IdentityHandle& identity, AppHandle&)> start_pairing_listener;
  std::function<bool(const PendingService& pairing)> pairing_listener_ready;
  std::function<PendingService(const IdentityHandle& identity, const PendingService& pairing, AppHandle&)> start_transport_service;
  std::function<CaptureHandle()> new_capture_service;
  std::function<PendingService(const PendingService& transport, AppHandle&)> start_sharing_service;
  std::function<PendingService(const PendingService& transport, const PendingService& sharing, AppHandle&)> init_validation_state;
  std::function<base::Status(const CaptureHandle& capture, const PendingService& sharing)> install_capture_sink;
  std::function<base::Result<identity::DeviceIdentitySummary>(const IdentityHandle& identity)> device_identity_summary;
  std::function<PendingService(const identity::DeviceIdentitySummary&, bool listener_ready, AppHandle&)> start_discovery;
  std::function<PendingService(AppHandle&)> start_topology_service;
  std::function<base::Result<PendingService>(const std::filesystem::path&)> load_transfer_cache;
  std::function<void(const PendingService& cache, AppHandle&)> init_transfer_globals;
  std::function<PendingService(uint16_t port)> start_transfer_endpoint;
  // Abort guard, in its order of release.
  std::function<void(const PendingService& sharing)> release_sharing_guard;
  std::function<void(const CaptureHandle& capture)> drop_capture_service;
  std::function<void(const PendingService& transport)> shutdown_transport_endpoint;
  // Registers the transport service as managed state (step 24); unset while it is not built in.
  std::function<void(const PendingService& transport, runtime::ServiceRegistry& registry)> register_transport_service;
  // Register the sharing and topology services (step 24); unset while they are not built in.
  std::function<void(const PendingService& sharing, runtime::ServiceRegistry& registry)> register_sharing_service;
  std::function<void(const PendingService& topology, runtime::ServiceRegistry& registry)> register_topology_service;
  std::function<void(const PendingService& pairing)> stop_pairing_listener;
  // The placed computers and their reconnection (after step 28); unset while not built in.
  std::function<void(const std::filesystem::path& data_dir, runtime::ServiceRegistry& registry, AppHandle&)> start_placements;
};

SetupSteps default_setup_steps();

struct SetupOptions {
  SetupSteps steps = default_setup_steps();
  // The page-load watchdog's clock (shared with the watchdog's thread).
  std::shared_ptr<const base::Clock> clock{std::shared_ptr<const base::Clock>{}, &base::system_clock()};
};

// Runs the sequence once on the shell's main thread. An error aborts start-up; the caller then
// ends the process with the start failure text.
base::Status setup_app(DesktopShell& shell, runtime::ServiceRegistry& registry, const SetupOptions& options = {});

// The main web view's page-load hook.
void log_page_load(std::atomic<bool>& page_loaded, const std::string& url, PageLoadEvent event);

// Sleeps until `clock` reads `deadline`, then logs the page-load time-out once when the page
// has not finished loading. Ends as soon as the page has loaded; never retries; a stop request
// ends it at once, silently.
void page_load_watchdog(std::stop_token stop, std::shared_ptr<std::atomic<bool>> page_loaded,
                        std::shared_ptr<const base::Clock> clock, base::Instant deadline);

// The watchdog of the main page, held by the service registry: its thread is stopped and joined
// when the services are dropped in the shutdown order, so it never outlives the program's objects.
// Each arm() times one load afresh (the window's creation, then every re-creation of its page).
class PageLoadWatchdog {
 public:
  explicit PageLoadWatchdog(std::shared_ptr<const base::Clock> clock) : clock_(std::move(clock)) {}
  // Stops the watch under way and starts one ending kPageLoadTimeout from now. Main thread.
  void arm();
  // The page-load hook: loads are logged; Recreated arms the watchdog again. Main thread.
  void on_page_load(const std::string& url, PageLoadEvent event);

 private:
  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<std::atomic<bool>> page_loaded_ = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread_;
};

}  // namespace danvelo::app
