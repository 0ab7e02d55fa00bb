// Runtime, language, permission, window-shown and exit commands.
#include <fmt/format.h>

#include "app/process_entry.h"
#include "app/runtime_status.h"
#include "app/tray.h"
#include "commands/command_catalogue.h"
#include "commands/enumerations.h"
#include "diagnostics/log.h"

namespace danvelo::commands {
namespace {

using app::PermissionStateStore;

std::string get_desktop_language_body() { return app::desktop_language() == 1 ? "en" : "zh"; }

base::Status set_desktop_language_body(app::AppHandle* handle, const std::string& lang) {
  return app::apply_desktop_language(*handle, lang);
}

void mark_window_shown_body(std::optional<double> frontend_elapsed_ms) {
  uint64_t elapsed = app::elapsed_millis_since_process_start();
  if (app::desktop_language() == 1) {
    std::string frontend = frontend_elapsed_ms ? fmt::format(" (front end first frame: {:.1f}ms)", *frontend_elapsed_ms) : std::string();
    diagnostics::log_perf(fmt::format("[PERF] [3/3] Main Window Displayed | total: {}ms (since process start){}", elapsed, frontend));
    return;
  }
  std::string frontend = frontend_elapsed_ms ? fmt::format(" (前端首帧渲染耗时: {:.1f}ms)", *frontend_elapsed_ms) : std::string();
  diagnostics::log_perf(fmt::format("[PERF] [3/3] 主窗口正常显示 (Main Window Displayed) | 总耗时: {}ms (距主进程启动){}", elapsed, frontend));
}

}  // namespace

void register_app_commands(Catalogue& c) {
  c.add(sync_command("runtime_status", [] { return app::build_runtime_status(); }));
  c.add(sync_command(
      "permission_status", [](std::shared_ptr<PermissionStateStore> state) { return app::refresh_permission_status(*state); },
      arg::Service<PermissionStateStore>{"permissions"}));
  c.add(sync_command(
      "request_macos_permissions",
      // The role has no further meaning on this platform.
      [](PermissionRole, std::shared_ptr<PermissionStateStore> state) { return app::refresh_permission_status(*state); },
      arg::Enumeration<PermissionRole>{"role"}, arg::Service<PermissionStateStore>{"permissions"}));
  c.add(sync_command("get_desktop_language", get_desktop_language_body));
  c.add(sync_command("set_desktop_language", set_desktop_language_body, arg::AppHandle{}, arg::Text{"lang"}));
  c.add(sync_command("mark_window_shown", mark_window_shown_body, arg::OptionalNumber{"frontendElapsedMs"}));
  c.add(sync_command(
      "minimize_window",
      [](app::Window* window) {
        if (window) (void)window->minimize();  // a failed request is not reported
      },
      arg::Window{}));
  c.add(sync_command("exit_app", [](app::AppHandle* handle) { app::exit_app(*handle); }, arg::AppHandle{}));
}

}  // namespace danvelo::commands
