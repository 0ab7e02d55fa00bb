#pragma once
// The test host as one object: the core's services behind the dispatcher, the front-end loop
// and the HTTP bridge. main() and the tests build it the same way.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "commands/catalogue.h"
#include "commands/dispatcher.h"
#include "commands/event_queue.h"
#include "discovery/discovery_service.h"
#include "net/mdns/memory_bus.h"
#include "runtime/service_registry.h"
#include "event_hub.h"
#include "host_server.h"
#include "host_shell.h"
#include "main_loop.h"
#include "shellnet/facilities.h"
#include "startup/shutdown.h"

namespace danvelo::testhost {

struct HostOptions {
  uint16_t port = 0;
  std::string token;  // empty: a new random one
  size_t runtime_threads = startup::kRuntimeThreads;
  // The program's own network services (pairing listener, peer transport, multicast DNS
  // discovery) in place of the in-process bus; only inside a test network namespace.
  bool network = false;
  // The shell's updates and feedback; tests point them at their own loopback servers.
  shellnet::FacilitiesConfig facilities;
};

// The shell facilities' configuration from the environment (DANVELO_TESTHOST_UPDATE_MANIFEST_URL,
// _UPDATE_PUBLIC_KEY, _INSTALL_PATH, _FEEDBACK_API_BASE_URL, _CA_FILE); unset means not available.
shellnet::FacilitiesConfig facilities_from_env();

class HostCore {
 public:
  explicit HostCore(HostOptions options, std::span<const commands::EmbeddedAsset> assets);
  ~HostCore();

  // Starts the core's services and binds the bridge; the error text says what failed.
  base::Status start();
  // Runs the front-end loop on the calling thread until exit_app or stop(); returns the code.
  int run();
  // From any thread (a signal handler's thread, a test).
  void stop(int code = 0);
  // The program's end: the bridge stops taking calls, the services stop in the program's
  // shutdown order while the runtime runs, then the runtime ends and the services are dropped.
  // Idempotent; the destructor calls it.
  void shutdown();

  std::string url() const { return server_.url(); }
  const std::string& token() const { return server_.token(); }
  MainLoop& loop() { return loop_; }
  commands::EventQueue& events() { return events_; }
  runtime::ServiceRegistry& services() { return services_; }

 private:
  void drain_events();
  void install_test_routes();

  HostOptions options_;
  MainLoop loop_;
  commands::EventQueue events_;
  EventHub hub_;
  HostShell shell_;
  runtime::ServiceRegistry services_;
  std::shared_ptr<net::mdns::MemoryBus> mdns_bus_ = net::mdns::MemoryBus::create();
  std::shared_ptr<discovery::DiscoveryService> discovery_;
  commands::Catalogue catalogue_;
  asio::io_context runtime_;
  std::unique_ptr<startup::RuntimeThreads> runtime_threads_;
  std::unique_ptr<commands::Dispatcher> dispatcher_;
  std::shared_ptr<shellnet::ShellFacilities> facilities_;
  HostServer server_;
  std::thread server_thread_;
};

}  // namespace danvelo::testhost
