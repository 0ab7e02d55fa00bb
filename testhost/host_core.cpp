#include "host_core.h"

#include <fmt/format.h>

#include "app/process_entry.h"
#include "app/runtime_status.h"
#include "base/thread.h"
#include "commands/command_catalogue.h"
#include "diagnostics/log.h"
#include "identity/identity_store.h"
#include "pairing/flash_setting.h"
#include "platform/platform.h"

namespace danvelo::testhost {
namespace {
constexpr size_t kEventBatch = 64;
}

HostCore::HostCore(HostOptions options, std::span<const commands::EmbeddedAsset> assets)
    : options_(std::move(options)),
      shell_(events_, [this](int code) { loop_.quit(code); }),
      catalogue_(commands::build_command_catalogue()),
      runtime_work_(runtime_.get_executor()),
      server_(options_.token.empty() ? new_token() : options_.token,
              [this](commands::Call call, commands::Reply reply) {
                // Calls run on the front-end thread, one at a time, as in the desktop shell.
                loop_.post([this, call = std::move(call), reply = std::move(reply)]() mutable { dispatcher_->invoke(std::move(call), std::move(reply)); });
              },
              hub_, events_, assets) {
  dispatcher_ = std::make_unique<commands::Dispatcher>(catalogue_, shell_, services_, runtime_.get_executor());
  events_.set_waker([this] { loop_.post([this] { drain_events(); }); });
}

HostCore::~HostCore() {
  stop(0);
  server_.stop();
  if (server_thread_.joinable()) server_thread_.join();
  runtime_work_.reset();
  runtime_.stop();
  for (auto& t : runtime_threads_) t.join();
}

base::Status HostCore::start() {
  if (!catalogue_.problems().empty()) return base::fail("command table: " + catalogue_.problems().front());
  app::detect_locale();
  auto data_dir = platform::app_data_dir(platform::folders());
  if (!data_dir) return base::fail(app::start_failure_text(data_dir.error()));
  diagnostics::init_logging();
  pairing::restore_disallow_flash(*data_dir);
  auto store = identity::load_or_create_identity(*data_dir);
  if (!store) return base::fail(app::start_failure_text(identity::format_identity_error(store.error())));
  services_.manage(std::make_shared<identity::IdentityStore>(std::move(*store)));
  services_.manage(app::init_permission_state(&shell_));
  diagnostics::log_line("runtime", fmt::format("event=app_started status={}", base::json::dump_compact(app::to_json(app::build_runtime_status()))));

  for (size_t i = 0; i < options_.runtime_threads; ++i)
    runtime_threads_.push_back(base::spawn_named(fmt::format("danvelo-runtime-{}", i), [this] { runtime_.run(); }));
  auto port = server_.bind(options_.port);
  if (!port) return base::fail(port.error());
  server_thread_ = base::spawn_named("danvelo-testhost-http", [this] { server_.run(); });
  return {};
}

int HostCore::run() {
  int code = loop_.run();
  server_.stop();
  return code;
}

void HostCore::stop(int code) { loop_.quit(code); }

void HostCore::drain_events() {
  events_.drain(kEventBatch, [this](const commands::QueuedEvent& e) { hub_.publish(e); });
  if (events_.pending() > 0) loop_.post([this] { drain_events(); });
}

}  // namespace danvelo::testhost
