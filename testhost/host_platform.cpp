#include "host_platform.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/capture.h"
#include "platform/linux/linux_platform.h"
#include "platform/x11/x11_capture.h"
#include "platform/web_links.h"
#include "platform/sim/sim_file_dialogs.h"
#include "platform/sim/sim_platform.h"
#include "startup/network_services.h"

extern char** environ;

namespace danvelo::testhost {

base::Status install_host_platform(std::string_view name) {
  if (name != "sim" && name != "x11") return base::fail("unknown platform " + std::string(name) + " (expected sim or x11)");
  // The test host has no desktop shell: its file dialogs are always the scripted ones.
  platform::sim::install_sim_file_dialogs();
  // Nor a browser to hand web links to: they are taken and dropped, never opened.
  platform::install_web_link_opener([](const std::string&) -> base::Status { return {}; });
  if (name == "x11") {
    platform::install(platform::linux_platform());
    if (const char* display = std::getenv("DISPLAY"); display && *display) {
      if (!startup::install_x11_backends(display)) return base::fail(std::string("cannot open the X display ") + display);
      // A virtual server's devices cannot be switched to absolute mode: tests name one here.
      if (const char* device = std::getenv("DANVELO_TESTHOST_ABSOLUTE_DEVICE"); device && *device)
        if (auto x11 = std::dynamic_pointer_cast<platform::x11::X11Capture>(platform::capture_backend()))
          x11->treat_as_absolute_for_test(device);
    }
    return {};
  }
  auto real = platform::linux_platform();
  auto sim = platform::sim::install_sim_platform();
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    sim.env->set(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  if (auto roaming = real.folders->roaming_app_data()) sim.folders->roaming_ = *roaming;
  sim.process->pid_ = static_cast<uint32_t>(::getpid());
  sim.process->exe_ = real.process->executable_path();
  sim.process->elevated_ = true;
  return {};
}

}  // namespace danvelo::testhost
