#pragma once
// The end of the program, in one order for the desktop program and the test host: the caller
// first stops taking new work (commands, the front end); then
//   1. shutdown_services: every live peer session is ended with the endpoint's close
//      ("application shutdown", which is what the peer is told), and waited for, so that a
//      session that controls this computer releases the keys it holds; then the services stop
//      in the reverse of their start order, the pairing service's threads joined. The runtime
//      still runs their tasks meanwhile.
//   2. The services are dropped (ServiceRegistry::clear) while the runtime still runs, so the
//      tasks that live as long as their service end as well.
//   3. RuntimeThreads::finish: the runtime runs until its tasks are done (bounded), then stops,
//      and the blocking jobs its tasks started end; only then is the event loop object
//      destroyed and the process ended.
// end_services_and_runtime runs the three in this order.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/service_registry.h"

namespace danvelo::startup {

inline constexpr std::chrono::milliseconds kSessionEndGrace{2000};
inline constexpr std::chrono::milliseconds kRuntimeDrainGrace{3000};

void shutdown_services(runtime::ServiceRegistry& registry, std::chrono::milliseconds session_grace = kSessionEndGrace);

class RuntimeThreads;

// The whole order once the caller has stopped taking new work: shutdown_services, the services
// dropped while the runtime still runs, then the runtime finished. `threads` none: the runtime
// never started.
void end_services_and_runtime(runtime::ServiceRegistry& registry, RuntimeThreads* threads);

// The runtime runs on one worker thread, and its event loop is told so (concurrency hint 1): a
// completion posted from that thread stays in its private queue instead of waking the reactor or
// handing over to another worker, so an idle runtime sleeps in one wait.
inline constexpr size_t kRuntimeThreads = 1;
inline constexpr int runtime_concurrency_hint(size_t threads) { return threads == 1 ? 1 : ASIO_CONCURRENCY_HINT_DEFAULT; }

// The worker threads of the runtime's event loop.
class RuntimeThreads {
 public:
  RuntimeThreads(asio::io_context& context, size_t threads, const std::string& name_prefix);
  ~RuntimeThreads() { finish(std::chrono::milliseconds(0)); }
  RuntimeThreads(const RuntimeThreads&) = delete;
  RuntimeThreads& operator=(const RuntimeThreads&) = delete;

  // Lets the event loop run out of work for up to `grace` (tasks that wait on a stopped service
  // end on their own), then stops it and joins the threads. Idempotent.
  void finish(std::chrono::milliseconds grace = kRuntimeDrainGrace);

 private:
  asio::io_context& context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable cv_;
  size_t running_ = 0;
};

}  // namespace danvelo::startup
