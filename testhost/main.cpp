// danvelo-testhost: the core behind an HTTP bridge on 127.0.0.1, for browser and end-to-end tests.
//   danvelo-testhost [--port N] [--platform sim|x11] [--network]
// When ready it prints one line "DANVELO_TESTHOST <url> <token>" and serves until SIGTERM,
// SIGINT, the command exit_app or (status 1) the loss of its X display. The bridge token is random, or read from the file that
// DANVELO_TESTHOST_TOKEN_FILE names (readable by its owner only, at least 32 characters).
// --network runs the program's own network services (see HostOptions::network); with
// --platform x11 the X11 backends open the display that DISPLAY names.
#include <signal.h>
#include <sodium.h>

#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "app/process_entry.h"
#include "base/memory_release.h"
#include "base/thread.h"
#include "commands/embedded_assets.h"
#include "diagnostics/log.h"
#include "platform/x11/x11_connection.h"
#include "host_core.h"
#include "host_platform.h"

using namespace danvelo;

namespace {

int usage(const char* why) {
  std::fprintf(stderr, "danvelo-testhost: %s\nusage: danvelo-testhost [--port N] [--platform sim|x11] [--network]\n", why);
  return 2;
}

// The token in `path`: a regular file that only its owner may read or write.
base::Result<std::string> read_token_file(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return base::fail("token file is not a regular file");
  if ((st.st_mode & 077) != 0) return base::fail("token file must be readable by its owner only (mode 0600)");
  std::ifstream in(path, std::ios::binary);
  std::string token((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  if (token.size() < 32) return base::fail("token file must hold at least 32 characters");
  for (char c : token)
    if (c <= ' ' || c > '~') return base::fail("token file must hold printable characters only");
  return token;
}

}  // namespace

int main(int argc, char** argv) {
  base::limit_allocator_arenas();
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
    } else if (a == "--network") {
      options.network = true;
    } else {
      return usage("unknown argument");
    }
  }
  if (sodium_init() < 0) return usage("libsodium failed to start");
  if (const char* file = std::getenv("DANVELO_TESTHOST_TOKEN_FILE"); file && *file) {
    auto token = read_token_file(file);
    if (!token) return usage(token.error().c_str());
    options.token = std::move(*token);
  }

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
  // Without its display the host ends as after SIGTERM, with status 1.
  platform::x11::set_display_lost_handler([&core] {
    diagnostics::log_line("app", "event=display_lost");
    core.stop(1);
  });
  std::thread signal_waiter([&core, signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    core.stop(0);
  });
  std::printf("DANVELO_TESTHOST %s %s\n", core.url().c_str(), core.token().c_str());
  std::fflush(stdout);

  int code = core.run();
  platform::x11::set_display_lost_handler(nullptr);
  // Wake the signal thread when the loop ended by exit_app.
  pthread_kill(signal_waiter.native_handle(), SIGTERM);
  signal_waiter.join();
  return code;
}
