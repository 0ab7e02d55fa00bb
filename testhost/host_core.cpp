#include "host_core.h"

#include <fmt/format.h>

#include "app/process_entry.h"
#include "app/setup.h"
#include "base/thread.h"
#include "commands/command_catalogue.h"
#include "discovery/discovery_service.h"
#include "diagnostics/log.h"
#include "platform/platform.h"

#include <cstdlib>

namespace danvelo::testhost {
namespace {
constexpr size_t kEventBatch = 64;

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
}  // namespace

shellnet::FacilitiesConfig facilities_from_env() {
  shellnet::FacilitiesConfig c;
  c.updater.manifest_url = env_text("DANVELO_TESTHOST_UPDATE_MANIFEST_URL");
  c.updater.public_key = env_text("DANVELO_TESTHOST_UPDATE_PUBLIC_KEY");
  c.updater.current_version = diagnostics::kAppVersion;
  c.updater.platform = std::string(shellnet::this_platform());
  c.updater.install_path = env_text("DANVELO_TESTHOST_INSTALL_PATH");
  c.updater.ca_file = env_text("DANVELO_TESTHOST_CA_FILE");
  c.feedback.api_base_url = env_text("DANVELO_TESTHOST_FEEDBACK_API_BASE_URL");
  c.feedback.ca_file = c.updater.ca_file;
  return c;
}

HostCore::HostCore(HostOptions options, std::span<const commands::EmbeddedAsset> assets)
    : options_(std::move(options)),
      shell_(events_, [this](int code) { loop_.quit(code); }),
      catalogue_(commands::build_command_catalogue()),
      runtime_work_(runtime_.get_executor()),
      server_(options_.token.empty() ? new_token() : options_.token,
              [this](commands::Call call, commands::Reply reply) {
                if (shellnet::ShellFacilities::handles(call.name)) {
                  const auto* args = std::get_if<base::json::Value>(&call.payload);
                  facilities_->invoke(call.name, args ? *args : base::json::Value::object(), [reply = std::move(reply)](base::Result<base::json::Value> r) {
                    reply(r ? commands::Answer::success(std::move(*r)) : commands::Answer::failure(r.error()));
                  });
                  return;
                }
                // Calls run on the front-end thread, one at a time, as in the desktop shell.
                loop_.post([this, call = std::move(call), reply = std::move(reply)]() mutable { dispatcher_->invoke(std::move(call), std::move(reply)); });
              },
              hub_, events_, assets) {
  dispatcher_ = std::make_unique<commands::Dispatcher>(catalogue_, shell_, services_, runtime_.get_executor());
  // The test host does not restart: an installed update is left where the test put it.
  facilities_ = shellnet::ShellFacilities::create(options_.facilities, events_, [] { diagnostics::log_line("app", "event=restart_requested"); });
  events_.set_waker([this] { loop_.post([this] { drain_events(); }); });
}

HostCore::~HostCore() {
  stop(0);
  server_.stop();
  if (server_thread_.joinable()) server_thread_.join();
  runtime_work_.reset();
  runtime_.stop();
  for (auto& t : runtime_threads_) t.join();
  if (discovery_) discovery_->shutdown();
}

base::Status HostCore::start() {
  if (!catalogue_.problems().empty()) return base::fail("command table: " + catalogue_.problems().front());
  app::detect_locale();
  // The program's own start-up sequence, with discovery on an in-process bus: the test host
  // never announces on a real network and listens on 127.0.0.1 only.
  app::SetupOptions setup;
  // The pairing listener binds every interface on the fixed pairing port; the test host binds
  // 127.0.0.1 only, so it starts none until the listener can be given that address.
  setup.steps.start_pairing_listener = [](const std::filesystem::path&, const app::IdentityHandle&, app::AppHandle&) {
    return app::PendingService{};
  };
  // The page-load watchdog is a detached thread that may outlive static objects at exit: give
  // it a clock it owns.
  setup.clock = std::make_shared<base::SystemClock>();
  setup.steps.start_discovery = [this](const identity::DeviceIdentitySummary& summary, bool listener_ready,
                                       app::AppHandle& handle) -> app::PendingService {
    discovery::DiscoveryEnvironment env;
    env.create_responder = mdns_bus_->factory({asio::ip::make_address("127.0.0.1")});
    env.interface_addresses = []() -> base::Result<std::vector<asio::ip::address>> {
      return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
    };
    discovery_ = discovery::start_discovery(summary.display_name, summary.device_id, summary.device_code, listener_ready, &handle, env);
    services_.manage(discovery_);
    return discovery_;
  };
  if (auto r = app::setup_app(shell_, services_, setup); !r) return base::fail(app::start_failure_text(r.error()));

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
