// danvelo-testhost: the core behind an HTTP bridge on 127.0.0.1, for browser and end-to-end tests.
//   danvelo-testhost [--port N] [--platform sim|x11]
// When ready it prints one line "DANVELO_TESTHOST <url> <token>" and serves until SIGTERM,
// SIGINT or the command exit_app.
#include <signal.h>
#include <sodium.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <thread>

#include "app/process_entry.h"
#include "base/thread.h"
#include "commands/embedded_assets.h"
#include "host_core.h"
#include "host_platform.h"

using namespace danvelo;

namespace {

int usage(const char* why) {
  std::fprintf(stderr, "danvelo-testhost: %s\nusage: danvelo-testhost [--port N] [--platform sim|x11]\n", why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  testhost::HostOptions options;
  options.facilities = testhost::facilities_from_env();
  std::string platform_name = "sim";
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if ((a == "--port" || a == "--platform") && i + 1 >= argc) return usage("missing value");
    if (a == "--port") {
      std::string_view v = argv[++i];
      unsigned port = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
      if (ec != std::errc() || end != v.data() + v.size() || port > 65535) return usage("bad port");
      options.port = static_cast<uint16_t>(port);
    } else if (a == "--platform") {
      platform_name = argv[++i];
    } else {
      return usage("unknown argument");
    }
  }
  if (sodium_init() < 0) return usage("libsodium failed to start");

  // Signals are taken by one thread; every other thread starts with them blocked.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (auto r = testhost::install_host_platform(platform_name); !r) return usage(r.error().c_str());
  app::mark_process_start();

  testhost::HostCore core(options, commands::ui_assets());
  if (auto r = core.start(); !r) {
    std::fprintf(stderr, "danvelo-testhost: %s\n", r.error().c_str());
    return 1;
  }
  std::thread signal_waiter([&core, signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    core.stop(0);
  });
  std::printf("DANVELO_TESTHOST %s %s\n", core.url().c_str(), core.token().c_str());
  std::fflush(stdout);

  int code = core.run();
  // Wake the signal thread when the loop ended by exit_app.
  pthread_kill(signal_waiter.native_handle(), SIGTERM);
  signal_waiter.join();
  return code;
}
