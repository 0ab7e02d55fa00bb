#pragma once
// An in-memory desktop shell: windows, tray and URL schemes that tests (and the test host)
// script and inspect. Thread-safe where the real shell is (events, exit).
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/desktop_shell.h"
#include "base/json.h"

namespace danvelo::app {

class SimWindow final : public Window {
 public:
  explicit SimWindow(WindowOptions options);

  std::string label() const override { return options_.label; }
  base::Result<bool> is_fullscreen() const override;
  base::Result<bool> is_maximized() const override;
  base::Result<double> scale_factor() const override;
  base::Result<PhysicalSize> inner_size() const override;
  base::Status unminimize() override;
  base::Status show() override;
  base::Status set_focus() override;
  base::Status minimize() override;

  const WindowOptions& options() const { return options_; }
  // Reports a page load as the web view would.
  void load_page(const std::string& url, PageLoadEvent event);

  // Scripted state; a set error makes the matching query fail.
  mutable std::mutex mutex;
  bool fullscreen = false, maximized = false, minimized = false, visible = true, focused = false;
  double scale = 1.0;
  PhysicalSize size;
  std::optional<std::string> query_error;  // applies to all four queries
  std::vector<std::string> requests;       // "unminimize", "show", "focus", "minimize" in call order

 private:
  WindowOptions options_;
};

class SimTray final : public Tray {
 public:
  explicit SimTray(TrayOptions options) : options_(std::move(options)), menu(options_.menu), tooltip(options_.tooltip) {}
  base::Status set_menu(const std::vector<TrayMenuItem>& items) override;
  base::Status set_tooltip(const std::string& text) override;

  const TrayOptions& options() const { return options_; }
  void click(const TrayIconEvent& e) { if (options_.on_icon_event) options_.on_icon_event(e); }
  void choose(const std::string& id) { if (options_.on_menu_event) options_.on_menu_event(id); }

 private:
  TrayOptions options_;

 public:
  std::mutex mutex;
  std::vector<TrayMenuItem> menu;
  std::string tooltip;
  std::optional<std::string> set_menu_error, set_tooltip_error;
};

struct SimEvent {
  std::string name;
  base::json::Value payload;
};

class SimEventEmitter final : public base::EventEmitter {
 public:
  bool emit(std::string_view name, const base::json::Value& payload) override;
  std::vector<SimEvent> take();
  std::vector<SimEvent> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::vector<SimEvent> events_;
};

class SimShell final : public DesktopShell {
 public:
  base::EventEmitter& events() override { return events_; }
  void request_exit(int code) override;

  base::Result<std::shared_ptr<Window>> create_window(const WindowOptions& options) override;
  std::shared_ptr<Window> find_window(std::string_view label) override;
  bool has_default_icon() const override { return default_icon; }
  base::Result<std::shared_ptr<Tray>> create_tray(TrayOptions options) override;
  std::shared_ptr<Tray> find_tray(std::string_view id) override;
  base::Status register_url_schemes(const std::vector<std::string>& schemes) override;
  void set_open_url_handler(std::function<void(const std::vector<std::string>&)> handler) override;
  // The desktop opening `urls` through this instance; false when no handler is set.
  bool open_urls(const std::vector<std::string>& urls);

  SimEventEmitter& sim_events() { return events_; }
  std::shared_ptr<SimWindow> sim_window(std::string_view label);
  std::shared_ptr<SimTray> sim_tray(std::string_view id);
  std::optional<int> exit_code() const;

  // Scripted failures and facts.
  bool default_icon = true;
  std::optional<std::string> window_error, tray_error, url_scheme_error;
  std::vector<std::vector<std::string>> registered_schemes;
  // Called by request_exit besides recording the code (the test host ends its loop there).
  std::function<void(int)> on_exit;

 private:
  SimEventEmitter events_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<SimWindow>, std::less<>> windows_;
  std::function<void(const std::vector<std::string>&)> open_urls_;
  std::map<std::string, std::shared_ptr<SimTray>, std::less<>> trays_;
  std::optional<int> exit_code_;
};

}  // namespace danvelo::app
