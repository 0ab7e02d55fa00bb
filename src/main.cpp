// Process entry of the desktop program.
#include <cstdio>

#include <fmt/format.h>

#include "app/process_entry.h"
#include "app/runtime_status.h"
#include "base/json.h"
#include "diagnostics/log.h"
#include "pairing/flash_setting.h"
#include "platform/platform.h"

using namespace danvelo;

int main() {
  if (!app::enter_process()) return 0;
  app::detect_locale();
  auto data_dir = platform::app_data_dir(platform::folders());
  if (!data_dir) {
    std::fprintf(stderr, "%s\n", app::start_failure_text(data_dir.error()).c_str());
    return 101;
  }
  diagnostics::init_logging();
  pairing::restore_disallow_flash(*data_dir);
  auto status = app::build_runtime_status();
  diagnostics::log_line("runtime", fmt::format("event=app_started status={}", base::json::dump_compact(app::to_json(status))));
  std::fprintf(stderr, "danvelo: core started (log: %s); the desktop window is not built yet\n",
               diagnostics::current_log_dir().c_str());
  return 0;
}
