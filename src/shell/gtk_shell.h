#pragma once
// The desktop shell on GTK: a unique GtkApplication (a later launch activates the running
// instance and shows its window), the main window with its web view, the tray indicator and
// event delivery to the page. `run` is the program's run step.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "app/desktop_shell.h"
#include "app/setup.h"
#include "app/tray.h"
#include "base/event_emitter.h"
#include "runtime/service_registry.h"
#include "shell/web_window.h"
#include "shellnet/facilities.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GdkPixbuf GdkPixbuf;

namespace danvelo::shell {

class IndicatorTray;

// Delivers events to every web view of the shell, on the main thread, in order.
class ShellEvents final : public base::EventEmitter {
 public:
  explicit ShellEvents(std::function<void(const std::string&, const std::string&)> deliver) : deliver_(std::move(deliver)) {}
  bool emit(std::string_view name, const base::json::Value& payload) override;

 private:
  std::function<void(const std::string&, const std::string&)> deliver_;
};

// What the build-time context holds: the embedded front end and the application icon.
struct ShellContext {
  AssetLookup assets;
  GdkPixbuf* icon = nullptr;  // owned
  std::string icon_png;
};

class GtkShell final : public app::DesktopShell {
 public:
  GtkShell(GtkApplication* app, ShellContext context);
  ~GtkShell() override;

  base::EventEmitter& events() override { return events_; }
  void request_exit(int code) override;
  base::Result<std::shared_ptr<app::Window>> create_window(const app::WindowOptions& options) override;
  std::shared_ptr<app::Window> find_window(std::string_view label) override;
  bool has_default_icon() const override;
  base::Result<std::shared_ptr<app::Tray>> create_tray(app::TrayOptions options) override;
  std::shared_ptr<app::Tray> find_tray(std::string_view id) override;
  base::Status register_url_schemes(const std::vector<std::string>& schemes) override;
  void set_open_url_handler(std::function<void(const std::vector<std::string>&)> handler) override;
  // The desktop's "open" of URLs through this instance (main thread).
  void open_urls(const std::vector<std::string>& urls);

  void set_command_handler(CommandHandler handler) { commands_ = std::move(handler); }
  void set_window_event_handler(WindowEventHandler handler) { window_events_ = std::move(handler); }
  std::optional<int> exit_code() const;
  // Set once an installed update asked for a restart.
  bool restart_requested() const;

 private:
  void deliver(const std::string& name, const std::string& payload);

  // An incoming pairing request the user has not seen brings the hidden window up by the rule
  // of PairingRaiseRule (its page then shows the request), without taking the focus.
  void raise_for_pairing_requests(const std::string& payload);

  GtkApplication* app_;
  ShellContext context_;
  bool composite_ = false;  // the web view paints with compositing (see choose_input_method)
  app::PairingRaiseRule pairing_raise_;  // main thread only
  ShellEvents events_;
  CommandHandler commands_;
  WindowEventHandler window_events_;
  std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> windows_;  // main thread only
  std::map<std::string, std::shared_ptr<IndicatorTray>, std::less<>> trays_;
  mutable std::mutex exit_mutex_;
  std::optional<int> exit_code_;
  bool restart_ = false;
  std::shared_ptr<shellnet::ShellFacilities> facilities_;  // updates, feedback
  std::function<void(const std::vector<std::string>&)> open_urls_;  // main thread only
};

struct RunOptions {
  // The embedded front end; called on the build-time context's thread.
  std::function<AssetLookup()> assets;
  // The handler of every front-end command, made once the shell and the services exist.
  std::function<CommandHandler(app::DesktopShell&, runtime::ServiceRegistry&)> make_commands;
  // Adjusts the start-up steps before they run (services the shell library does not link).
  std::function<void(app::SetupOptions&, runtime::ServiceRegistry&)> customize_setup;
  // Ends the services once the loop has ended (the window is gone by then), before the shell and
  // the registry are destroyed.
  std::function<void(runtime::ServiceRegistry&)> shutdown;
};

// The exit code when the program ends because its display went away.
inline constexpr int kDisplayLostExitCode = 1;

// Detects the language, builds the application and runs its loop until an exit request (the
// command exit_app, the tray's quit, SIGTERM or SIGINT) or the loss of the display. Returns the
// exit code: 0 after an exit request, 101 when the application cannot start (the text is on
// stderr). When the display goes away the services end as after an exit request and the
// process ends with kDisplayLostExitCode: at once when the toolkit's own connection broke (it
// cannot go on without it), else through the loop's exit.
int run(RunOptions options);

// Runs `body` on a new thread with an 8 MiB stack and waits; false when no thread could start.
bool run_on_large_stack(const std::function<void()>& body);

}  // namespace danvelo::shell
