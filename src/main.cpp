// Process entry of the desktop program: the entry steps, then the run step.
#include <cstdio>
#include <memory>

#include "app/process_entry.h"
#include "base/memory_release.h"

#ifdef DANVELO_HAVE_SHELL
#include <asio/io_context.hpp>

#include "commands/command_catalogue.h"
#include "commands/dispatcher.h"
#include "platform/platform.h"
#include "platform/file_dialogs.h"
#include "shell/file_dialogs_gtk.h"
#include "shell/gtk_shell.h"
#include "startup/network_services.h"
#include "startup/shutdown.h"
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

// The asynchronous runtime: one worker thread for the services' tasks and the commands that run
// as tasks. The event loop outlives the services (see startup/shutdown.h).
struct Runtime {
  asio::io_context context{startup::runtime_concurrency_hint(startup::kRuntimeThreads)};
  startup::RuntimeThreads threads{context, startup::kRuntimeThreads, "danvelo-runtime"};
};

}  // namespace
#endif

int main() {
  base::limit_allocator_arenas();
  if (!app::enter_process()) return 0;
#ifdef DANVELO_HAVE_SHELL
  // The X11 desktop backends when a display is reachable (before GTK opens its own connection,
  // so its error handler ends up the process-wide one); without them capture and injection
  // report their backends as unavailable.
  if (auto display = platform::env().var("DISPLAY"); display && !display->empty()) {
    (void)startup::install_x11_backends(*display);
  }
  platform::install_file_dialogs(shell::make_gtk_file_dialogs());
  auto runtime = std::make_unique<Runtime>();
  auto catalogue = std::make_unique<commands::Catalogue>(commands::build_command_catalogue());
  shell::RunOptions options;
  options.assets = embedded_front_end;
  asio::any_io_executor executor = runtime->context.get_executor();
  options.customize_setup = [executor](app::SetupOptions& setup, runtime::ServiceRegistry& registry) {
    startup::use_network_services(setup, registry, executor);
  };
  options.make_commands = [runtime = runtime.get(), catalogue = catalogue.get()](app::DesktopShell& app,
                                                                               runtime::ServiceRegistry& registry) -> shell::CommandHandler {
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
  // The window is gone and the loop has ended: the services stop and are dropped while the
  // runtime still runs, then the runtime ends, all before the event loop object goes.
  options.shutdown = [runtime = runtime.get()](runtime::ServiceRegistry& registry) {
    startup::end_services_and_runtime(registry, &runtime->threads);
  };
  int code = shell::run(std::move(options));
  runtime.reset();
#else
  std::fprintf(stderr, "danvelo: this build has no desktop shell\n");
  int code = 1;
#endif
  std::fflush(nullptr);
  return code;
}
