#include "host_core.h"

#include <fmt/format.h>

#include "app/process_entry.h"
#include "app/setup.h"
#include "base/thread.h"
#include "commands/command_catalogue.h"
#include "discovery/discovery_service.h"
#include "diagnostics/log.h"
#include "control/handoff_service.h"
#include "platform/platform.h"
#include "startup/network_services.h"
#include "transport/transport_status.h"

#include <cstdlib>

namespace danvelo::testhost {
namespace {
constexpr size_t kEventBatch = 64;

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
base::Task<void> take_lease(std::shared_ptr<transport::TransportService> service, std::string session, uint64_t epoch,
                           uint8_t edge, double position, commands::Reply reply) {
  auto r = co_await control::request_pointer_handoff(std::move(service), std::move(session), epoch, edge, position);
  reply(r ? commands::Answer::success(nullptr) : commands::Answer::failure(r.error()));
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
      runtime_(startup::runtime_concurrency_hint(options_.runtime_threads)),
      server_(options_.token.empty() ? new_token() : options_.token,
              [this](commands::Call call, commands::Reply reply) {
                if (shellnet::ShellFacilities::handles(call.name)) {
                  const auto* args = std::get_if<base::json::Value>(&call.payload);
                  facilities_->invoke(call.name, args ? *args : base::json::Value::object(), [reply = std::move(reply)](const base::Result<base::json::Value>& r) {
                    reply(r ? commands::Answer::success(*r) : commands::Answer::failure(r.error()));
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

HostCore::~HostCore() { shutdown(); }

void HostCore::shutdown() {
  stop(0);
  server_.stop();
  if (server_thread_.joinable()) {
    while (!server_.finished()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      server_.stop();
    }
    server_thread_.join();
  }
  startup::end_services_and_runtime(services_, runtime_threads_.get());
  if (discovery_) discovery_->shutdown();
  discovery_.reset();
}

base::Status HostCore::start() {
  if (!catalogue_.problems().empty()) return base::fail("command table: " + catalogue_.problems().front());
  app::detect_locale();
  app::SetupOptions setup;
  if (options_.network) {
    // The program's own services, as the desktop program wires them.
    const char* inner = std::getenv("DANVELO_NETNS_INNER");
    if (!inner || std::string_view(inner) != "1") return base::fail("--network runs only inside scripts/netns");
    startup::use_network_services(setup, services_, runtime_.get_executor());
    install_test_routes();
  } else {
    // Discovery on an in-process bus: the test host never announces on a real network and
    // listens on 127.0.0.1 only. The pairing listener binds every interface on the fixed
    // pairing port, so none starts.
    setup.steps.start_pairing_listener = [](const std::filesystem::path&, const app::IdentityHandle&, app::AppHandle&) {
      return app::PendingService{};
    };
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
  }
  if (auto r = app::setup_app(shell_, services_, setup); !r) return base::fail(app::start_failure_text(r.error()));

  runtime_threads_ = std::make_unique<startup::RuntimeThreads>(runtime_, options_.runtime_threads, "danvelo-runtime");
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

void HostCore::install_test_routes() {
  TestRoutes routes;
  routes.transport_status = [this]() -> base::json::Value {
    auto service = services_.find<transport::TransportService>();
    if (!service) return nullptr;
    return transport::transport_status_json(transport::build_transport_status(*service));
  };
  routes.pointer_handoff = [this](const base::json::Value& body, commands::Reply reply) {
    auto service = services_.find<transport::TransportService>();
    if (!service) return reply(commands::Answer::failure("the transport service did not start"));
    auto session = body.contains("sessionId") && body["sessionId"].is_string() ? body["sessionId"].get<std::string>() : "";
    auto epoch = body.contains("epoch") ? base::json::as_u64(body["epoch"]) : base::Result<uint64_t>(base::fail("missing epoch"));
    auto edge = body.contains("entryEdge") ? base::json::as_u64(body["entryEdge"]) : base::Result<uint64_t>(1);
    double position = body.contains("position") && body["position"].is_number() ? body["position"].get<double>() : 0.5;
    if (session.empty() || !epoch || !edge || *edge > 255) {
      return reply(commands::Answer::failure("expected sessionId, epoch, entryEdge 0..255 and position"));
    }
    asio::co_spawn(runtime_.get_executor(),
                   take_lease(std::move(service), std::move(session), *epoch, static_cast<uint8_t>(*edge), position, std::move(reply)),
                   asio::detached);
  };
  server_.set_test_routes(std::move(routes));
}

void HostCore::drain_events() {
  events_.drain(kEventBatch, [this](const commands::QueuedEvent& e) { hub_.publish(e); });
  if (events_.pending() > 0) loop_.post([this] { drain_events(); });
}

}  // namespace danvelo::testhost
