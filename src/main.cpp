// Process entry of the desktop program: the entry steps, then the run step.
#include <unistd.h>

#include <cstdio>

#include "app/process_entry.h"

#ifdef DANVELO_HAVE_SHELL
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <thread>

#include "clipboard/clipboard_hooks.h"
#include "clipboard/clipboard_sync.h"
#include "commands/command_catalogue.h"
#include "commands/dispatcher.h"
#include "discovery/discovery_service.h"
#include "platform/clipboard.h"
#include "platform/platform.h"
#include "platform/x11/x11_clipboard.h"
#include "platform/x11/x11_capture.h"
#include "platform/x11/x11_desktop.h"
#include "platform/file_dialogs.h"
#include "shell/file_dialogs_gtk.h"
#include "shell/gtk_shell.h"
#include "transfer/net/shared_files.h"
#include "transfer/net/transfer_endpoint.h"
#include "transport/session_lifecycle.h"
#include "transport/transport_service.h"
#ifdef DANVELO_HAVE_UI_ASSETS
#include "commands/embedded_assets.h"
#endif
#endif

using namespace danvelo;

#ifdef DANVELO_HAVE_SHELL
namespace {

// The embedded front end, decompressed on request.
shell::AssetLookup embedded_front_end() {
#ifdef DANVELO_HAVE_UI_ASSETS
  auto assets = commands::ui_assets();
  return [assets](std::string_view path) -> std::optional<shell::Asset> {
    const commands::EmbeddedAsset* asset = commands::find_asset(assets, path);
    if (!asset) return std::nullopt;
    auto bytes = commands::decompress_asset(*asset);
    if (!bytes) return std::nullopt;
    shell::Asset out{std::move(*bytes), std::string(commands::asset_content_type(asset->name)), {}};
    if (out.content_type.starts_with("text/html")) out.headers.emplace_back("Content-Security-Policy", commands::kPageContentSecurityPolicy);
    return out;
  };
#else
  return {};
#endif
}

// The asynchronous runtime: a few worker threads for the commands that run as tasks.
struct Runtime {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
  Runtime() {
    for (int i = 0; i < 4; ++i) std::thread([this] { context.run(); }).detach();
  }
};

}  // namespace
#endif

int main() {
  if (!app::enter_process()) return 0;
#ifdef DANVELO_HAVE_SHELL
  // The X11 desktop backends when a display is reachable (before GTK opens its own connection,
  // so its error handler ends up the process-wide one); without them capture and injection
  // report their backends as unavailable.
  if (auto display = platform::env().var("DISPLAY"); display && !display->empty()) {
    if (platform::x11::install_x11_desktop(*display)) platform::x11::install_x11_capture(*display);
    if (auto board = platform::x11::X11Clipboard::open(*display)) platform::install_clipboard(*board);
  }
  platform::install_file_dialogs(shell::make_gtk_file_dialogs());
  // Lives until the process ends (it is never destroyed: the process exits from below).
  auto* runtime = new Runtime();
  auto* catalogue = new commands::Catalogue(commands::build_command_catalogue());
  shell::RunOptions options;
  options.assets = embedded_front_end;
  asio::any_io_executor executor = runtime->context.get_executor();
  // What the transfer endpoint needs of the steps before it.
  struct TransferWiring {
    transport::TransportServiceHandle transport;
    app::IdentityHandle identity;
    std::shared_ptr<transfer::TransferCache> cache;
    app::AppHandle* app = nullptr;
  };
  auto wiring = std::make_shared<TransferWiring>();
  options.customize_setup = [executor, wiring](app::SetupOptions& setup, runtime::ServiceRegistry& registry) {
    // Discovery announces this computer and lists its neighbours from start-up on.
    setup.steps.start_discovery = [&registry](const identity::DeviceIdentitySummary& summary, bool listener_ready,
                                              app::AppHandle& handle) -> app::PendingService {
      auto service = discovery::start_discovery(summary.display_name, summary.device_id, summary.device_code, listener_ready, &handle);
      if (service) registry.manage(service);
      return service;
    };
    setup.steps.restore_clipboard_sync = [](const std::filesystem::path& dir) { clipboard::restore_clipboard_sync(dir); };
    // The peer transport: the start-up keeps an owner handle; when the last owner handle goes the
    // endpoint is shut down.
    setup.steps.start_transport_service = [executor, wiring](const app::IdentityHandle& identity, const app::PendingService& pairing,
                                                            app::AppHandle& handle) -> app::PendingService {
      transport::TransportServiceOptions transport_options;
      clipboard::install_transport_clipboard_hooks(transport_options.hooks);
      transport::install_session_lifecycle(transport_options.hooks);
      transfer::install_transfer_transport_hooks(transport_options.hooks, executor);
      auto service = transport::start_transport_service(executor, &handle, identity,
                                                        app::started_pairing_service(pairing), std::move(transport_options));
      wiring->transport = service;
      wiring->identity = identity;
      return transport::make_owner_handle(service);
    };
    // The process-wide transfer cells, then the transfer endpoint on UDP 24817.
    setup.steps.init_transfer_globals = [wiring](const app::PendingService& cache, app::AppHandle& handle) {
      wiring->cache = std::static_pointer_cast<transfer::TransferCache>(cache);
      wiring->app = &handle;
      transfer::init_transfer_globals(wiring->cache, &handle);
    };
    setup.steps.start_transfer_endpoint = [executor, wiring, &registry](uint16_t port) -> app::PendingService {
      transfer::TransferEndpointOptions endpoint_options;
      endpoint_options.port = port;
      auto trusted = wiring->transport ? wiring->transport->trusted_store : nullptr;
      auto state = std::make_shared<transfer::TransferEndpointState>(executor, wiring->app, wiring->identity, trusted, wiring->transport,
                                                                     wiring->cache, endpoint_options);
      transfer::set_transfer_endpoint_global(state);
      registry.manage(state);
      transfer::spawn_transfer_endpoint_task(state);
      return state;
    };
    setup.steps.register_transport_service = [](const app::PendingService& pending, runtime::ServiceRegistry& services) {
      services.manage(std::static_pointer_cast<transport::TransportService>(pending));
    };
  };
  options.make_commands = [runtime, catalogue](app::DesktopShell& app, runtime::ServiceRegistry& registry) -> shell::CommandHandler {
    auto dispatcher = std::make_shared<commands::Dispatcher>(*catalogue, app, registry, runtime->context.get_executor());
    return [dispatcher](shell::CommandCall call, shell::CommandReply reply) {
      commands::Call c{std::move(call.name), std::move(call.args), call.window.get()};
      dispatcher->invoke(std::move(c), [reply = std::move(reply)](commands::Answer answer) {
        if (answer.ok) {
          reply(std::move(answer.value));
        } else {
          reply(base::fail(answer.error_text()));
        }
      });
    };
  };
  int code = shell::run(std::move(options));
#else
  std::fprintf(stderr, "danvelo: this build has no desktop shell\n");
  int code = 1;
#endif
  // No shutdown step of the program's own: background threads are not joined.
  std::fflush(nullptr);
  _exit(code);
}
