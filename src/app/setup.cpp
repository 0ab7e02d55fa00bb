#include "app/setup.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/deep_link.h"
#include "app/process_entry.h"
#include "app/runtime_status.h"
#include "app/tray.h"
#include "app/window_state.h"
#include "diagnostics/log.h"
#include "pairing/flash_setting.h"
#include "pairing/pairing_listener.h"
#include "platform/platform.h"
#include "transfer/transfer_cache.h"

namespace danvelo::app {
namespace fs = std::filesystem;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

namespace {

uint64_t whole_millis_since(const base::Instant& since) {
  auto d = base::MonoClock::now() - since;
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(duration_cast<milliseconds>(d).count());
}

// The services the sequence holds between the sharing service's creation and their
// registration; released in the guard's order when start-up aborts there.
struct AbortGuard {
  const SetupSteps& steps;
  IdentityHandle identity;
  PendingService pairing, transport;
  CaptureHandle capture;
  PendingService sharing, validation;

  void release() {
    validation.reset();
    steps.release_sharing_guard(sharing);
    sharing.reset();
    steps.drop_capture_service(capture);
    capture.reset();
    if (transport && transport.use_count() == 1) steps.shutdown_transport_endpoint(transport);
    transport.reset();
    steps.stop_pairing_listener(pairing);
    pairing.reset();
    identity.reset();
  }
};

// The pairing service the default step started, known by its pending handle (scripted steps
// put other values in its place).
std::mutex g_pairing_mutex;
std::weak_ptr<void> g_started_pairing;
std::weak_ptr<pairing::PairingService> g_started_pairing_service;

pairing::PairingService* started_pairing(const PendingService& pending) {
  std::lock_guard lock(g_pairing_mutex);
  if (!pending || pending != g_started_pairing.lock()) return nullptr;
  return static_cast<pairing::PairingService*>(pending.get());
}

// The transfer cache the default step opened, known by its pending handle as above.
std::mutex g_cache_mutex;
std::weak_ptr<void> g_started_cache;

std::shared_ptr<transfer::TransferCache> started_cache(const PendingService& pending) {
  std::lock_guard lock(g_cache_mutex);
  if (!pending || pending != g_started_cache.lock()) return nullptr;
  return std::static_pointer_cast<transfer::TransferCache>(pending);
}

}  // namespace

std::shared_ptr<pairing::PairingService> started_pairing_service(const PendingService& pending) {
  if (!started_pairing(pending)) return nullptr;
  std::lock_guard lock(g_pairing_mutex);
  return g_started_pairing_service.lock();
}

std::string to_setup_error(const identity::IdentityError& error) { return identity::format_identity_error(error); }

SetupSteps default_setup_steps() {
  SetupSteps s;
  s.resolve_data_dir = [] { return platform::app_data_dir(platform::folders()); };
  // Clipboard sync switch: restored here once the clipboard subsystem exists.
  s.restore_clipboard_sync = [](const fs::path&) {};
  s.restore_disallow_flash = [](const fs::path& dir) { pairing::restore_disallow_flash(dir); };
  s.load_or_create_identity = [](const fs::path& dir) -> base::Result<IdentityHandle> {
    auto store = identity::load_or_create_identity(dir);
    if (!store) return base::fail(to_setup_error(store.error()));
    return std::make_shared<identity::IdentityStore>(std::move(*store));
  };
  // Pairing listener and service.
  s.start_pairing_listener = [](const fs::path& dir, const IdentityHandle& identity, AppHandle& app) {
    auto service = pairing::start_pairing_listener(dir, identity, &app);
    PendingService kept = pairing::make_application_handle(service);
    std::lock_guard lock(g_pairing_mutex);
    g_started_pairing = kept;
    g_started_pairing_service = service;
    return kept;
  };
  s.pairing_listener_ready = [](const PendingService& pending) {
    auto* service = started_pairing(pending);
    return service && service->listener_ready.load();
  };
  // Peer transport service.
  s.start_transport_service = [](const IdentityHandle&, const PendingService&, AppHandle&) { return PendingService{}; };
  // Capture service: created, not started.
  s.new_capture_service = [] { return input::new_capture_service(); };
  // Sharing service.
  s.start_sharing_service = [](const PendingService&, AppHandle&) { return PendingService{}; };
  // Interop validation state.
  s.init_validation_state = [](const PendingService&, const PendingService&, AppHandle&) { return PendingService{}; };
  // The sharing service, through a weak reference, as the capture service's event sink; until
  // the sharing service exists there is no sink to install.
  s.install_capture_sink = [](const CaptureHandle&, const PendingService&) -> base::Status { return {}; };
  s.device_identity_summary = [](const IdentityHandle& store) -> base::Result<identity::DeviceIdentitySummary> {
    if (!store) return base::fail("device identity store is missing");
    auto summary = identity::device_identity_summary(*store);
    if (!summary) return base::fail(to_setup_error(summary.error()));
    return *summary;
  };
  // Discovery service.
  s.start_discovery = [](const identity::DeviceIdentitySummary&, bool, AppHandle&) { return PendingService{}; };
  // Display topology watcher.
  s.start_topology_service = [](AppHandle&) { return PendingService{}; };
  // Transfer cache, process-wide transfer cells and transfer endpoint.
  s.load_transfer_cache = [](const fs::path& dir) -> base::Result<PendingService> {
    auto cache = transfer::load_transfer_cache(dir);
    if (!cache) return base::fail(cache.error());
    PendingService kept = *cache;
    std::lock_guard lock(g_cache_mutex);
    g_started_cache = kept;
    return kept;
  };
  s.init_transfer_globals = [](const PendingService&, AppHandle&) {};
  s.start_transfer_endpoint = [](uint16_t) { return PendingService{}; };
  // The sharing service's capture guard: marks the service stopping (once it exists) and forces
  // remote control off.
  s.release_sharing_guard = [](const PendingService&) { input::capture_force_disable_remote_control(); };
  s.drop_capture_service = [](const CaptureHandle& capture) {
    if (capture) (void)input::stop_capture_service(*capture);
  };
  s.shutdown_transport_endpoint = [](const PendingService&) {};
  s.stop_pairing_listener = [](const PendingService& pending) {
    if (auto* service = started_pairing(pending)) service->listener_stop.store(true);
  };
  return s;
}

void log_page_load(std::atomic<bool>& page_loaded, const std::string& url, PageLoadEvent event) {
  if (event == PageLoadEvent::Finished) {
    page_loaded.exchange(true);
    diagnostics::log_line("webview", fmt::format("event=page_load_finished url={}", url));
  } else {
    diagnostics::log_line("webview", fmt::format("event=page_load_started url={}", url));
  }
}

void page_load_watchdog(std::stop_token stop, std::shared_ptr<std::atomic<bool>> page_loaded,
                        std::shared_ptr<const base::Clock> clock, base::Instant deadline) {
  std::mutex mutex;
  std::condition_variable_any stopped;
  std::unique_lock lock(mutex);
  // The clock may be another than the system's, so it is read again every half second; a page
  // that has loaded ends the watch.
  for (base::Instant now = clock->now(); now < deadline && !stop.stop_requested() && !page_loaded->load(); now = clock->now())
    stopped.wait_for(lock, stop, std::min<std::chrono::nanoseconds>(deadline - now, milliseconds(500)), [] { return false; });
  if (stop.stop_requested()) return;
  if (!page_loaded->load()) {
    diagnostics::log_text("webview",
                          "event=page_load_timeout message=窗口创建20秒后前端仍未完成页面加载，疑似 devUrl "
                          "不可达或页面卡死（白屏僵住）");
  }
}

void PageLoadWatchdog::arm() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  page_loaded_ = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::jthread(page_load_watchdog, page_loaded_, clock_, clock_->now() + kPageLoadTimeout);
}

void PageLoadWatchdog::on_page_load(const std::string& url, PageLoadEvent event) {
  if (event == PageLoadEvent::Recreated) return arm();
  log_page_load(*page_loaded_, url, event);
}

base::Status setup_app(DesktopShell& shell, runtime::ServiceRegistry& registry, const SetupOptions& options) {
  const SetupSteps& steps = options.steps;
  // 1.
  const base::Instant started = base::MonoClock::now();
  // The [PERF] lines are written in the run's language, their markers the same in both.
  const bool english = runtime::language_is_english();
  const uint64_t since_start = elapsed_millis_since_process_start();
  diagnostics::log_perf(english ? fmt::format("[PERF] Main process setup starting | since process start: {}ms", since_start)
                                : fmt::format("[PERF] 主进程 Setup 开始初始化 | 距主进程启动: {}ms", since_start));
  // 2.
  auto data_dir = steps.resolve_data_dir();
  if (!data_dir) return base::fail(data_dir.error());
  // 3.
  diagnostics::init_logging();
  // 4.
  auto window_state = std::make_shared<WindowStateStore>(*data_dir);
  const LogicalSize size = window_state->saved_size();
  // 5.
  auto watchdog = std::make_shared<PageLoadWatchdog>(options.clock);
  // 6.
  WindowOptions window;
  window.label = kMainWindowLabel;
  window.page = kMainWindowPage;
  window.title = kMainWindowTitle;
  window.width = size.width;
  window.height = size.height;
  window.min_width = kMinWindowWidth;
  window.min_height = kMinWindowHeight;
  window.resizable = true;
  window.centered = true;
  window.on_page_load = [weak = std::weak_ptr<PageLoadWatchdog>(watchdog)](const std::string& url, PageLoadEvent event) {
    if (auto w = weak.lock()) w->on_page_load(url, event);
  };
  auto created = shell.create_window(window);
  if (!created) return base::fail(created.error());
  // 7. Timed from the window's creation; the thread ends with the services. A thread that cannot
  // start ends the process (std::system_error is not caught).
  watchdog->arm();
  registry.manage(watchdog);
  // 8.
  diagnostics::log_perf(english ? fmt::format("[PERF] [2/3] Main Window Opened | label: main | size: {}x{} | since process start: {}ms",
                                              size.width, size.height, elapsed_millis_since_process_start())
                                : fmt::format("[PERF] [2/3] 主窗口已打开 (Main Window Opened) | label: main | 尺寸: {}x{} | 距主进程启动: {}ms",
                                              size.width, size.height, elapsed_millis_since_process_start()));
  // 9.
  registry.manage(window_state);
  // 10.
  if (auto tray = create_tray(shell); !tray) return base::fail(tray.error());
  // 11, 12.
  steps.restore_clipboard_sync(*data_dir);
  steps.restore_disallow_flash(*data_dir);
  // 13.
  RuntimeStatus status = build_runtime_status();
  diagnostics::log_line("runtime", fmt::format("event=app_started platform={} arch={} version={} device_name={} capture_backend={} "
                                               "injection_backend={} is_debug={}",
                                               status.platform, "x86_64", status.app_version, status.device_name,
                                               status.capture_backend, status.injection_backend, status.is_debug ? "true" : "false"));
  // 14.
  auto identity = steps.load_or_create_identity(*data_dir);
  if (!identity) return base::fail(identity.error());
  // 15 to 19.
  AbortGuard guard{steps, *identity, {}, {}, {}, {}, {}};
  guard.pairing = steps.start_pairing_listener(*data_dir, guard.identity, shell);
  guard.transport = steps.start_transport_service(guard.identity, guard.pairing, shell);
  guard.capture = steps.new_capture_service();
  guard.sharing = steps.start_sharing_service(guard.transport, shell);
  guard.validation = steps.init_validation_state(guard.transport, guard.sharing, shell);
  // 20.
  if (auto sink = steps.install_capture_sink(guard.capture, guard.sharing); !sink) {
    guard.release();
    return base::fail(sink.error());
  }
  // 21.
  auto summary = steps.device_identity_summary(guard.identity);
  if (!summary) {
    guard.release();
    return base::fail(summary.error());
  }
  // 22, 23.
  PendingService discovery = steps.start_discovery(*summary, steps.pairing_listener_ready(guard.pairing), shell);
  PendingService topology = steps.start_topology_service(shell);
  // 24. In this order: capture, sharing, identity, pairing, transport, discovery, topology and
  // validation (validation joins when its subsystem arrives).
  registry.manage(guard.capture);
  if (guard.sharing && steps.register_sharing_service) steps.register_sharing_service(guard.sharing, registry);
  registry.manage(guard.identity);
  if (auto* pairing_service = started_pairing(guard.pairing))
    registry.manage(std::shared_ptr<pairing::PairingService>(guard.pairing, pairing_service));
  if (guard.transport && steps.register_transport_service) steps.register_transport_service(guard.transport, registry);
  if (topology && steps.register_topology_service) steps.register_topology_service(topology, registry);
  // 25.
  auto cache = steps.load_transfer_cache(*data_dir);
  if (!cache) return base::fail(cache.error());
  if (auto opened = started_cache(*cache)) registry.manage(opened);
  // 26, 27.
  steps.init_transfer_globals(*cache, shell);
  PendingService endpoint = steps.start_transfer_endpoint(kTransferUdpPort);
  // 28.
  registry.manage(init_permission_state(&shell));
  // The stored layout applies and the placed computers reconnect before any page exists.
  if (steps.start_placements) steps.start_placements(*data_dir, registry, shell);
  // 29. The browser-login relay is not built: there is no account login.
  // 30. The program's URL scheme; a registration failure is only logged.
  if (auto schemes = shell.register_url_schemes({kDeepLinkScheme}); !schemes)
    diagnostics::log_line("deep_link", fmt::format("Failed to register deep link schemes: {}", schemes.error()));
  // 31.
  DesktopShell* opened_by = &shell;
  shell.set_open_url_handler([opened_by](const std::vector<std::string>& urls) { on_deep_link_urls(*opened_by, urls); });
  // 32.
  diagnostics::log_perf(english ? fmt::format("[PERF] Main process setup done | took: {}ms | since process start: {}ms",
                                              whole_millis_since(started), elapsed_millis_since_process_start())
                                : fmt::format("[PERF] 主进程 Setup 初始化完成 | 耗时: {}ms | 距主进程启动: {}ms", whole_millis_since(started),
                                              elapsed_millis_since_process_start()));
  (void)discovery;
  (void)topology;
  (void)endpoint;
  return {};
}

}  // namespace danvelo::app
