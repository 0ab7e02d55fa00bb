#include "app/sim_shell.h"

namespace danvelo::app {

SimWindow::SimWindow(WindowOptions options) : options_(std::move(options)) {
  size = {options_.width, options_.height};
}

base::Result<bool> SimWindow::is_fullscreen() const {
  std::lock_guard lock(mutex);
  if (query_error) return base::fail(*query_error);
  return fullscreen;
}
base::Result<bool> SimWindow::is_maximized() const {
  std::lock_guard lock(mutex);
  if (query_error) return base::fail(*query_error);
  return maximized;
}
base::Result<double> SimWindow::scale_factor() const {
  std::lock_guard lock(mutex);
  if (query_error) return base::fail(*query_error);
  return scale;
}
base::Result<PhysicalSize> SimWindow::inner_size() const {
  std::lock_guard lock(mutex);
  if (query_error) return base::fail(*query_error);
  if (minimized) return PhysicalSize{0, 0};
  return size;
}
base::Status SimWindow::unminimize() {
  std::lock_guard lock(mutex);
  requests.push_back("unminimize");
  minimized = false;
  return {};
}
base::Status SimWindow::show() {
  std::lock_guard lock(mutex);
  requests.push_back("show");
  visible = true;
  return {};
}
base::Status SimWindow::set_focus() {
  std::lock_guard lock(mutex);
  requests.push_back("focus");
  focused = true;
  return {};
}
base::Status SimWindow::minimize() {
  std::lock_guard lock(mutex);
  requests.push_back("minimize");
  minimized = true;
  return {};
}
void SimWindow::load_page(const std::string& url, PageLoadEvent event) {
  if (options_.on_page_load) options_.on_page_load(url, event);
}

base::Status SimTray::set_menu(const std::vector<TrayMenuItem>& items) {
  std::lock_guard lock(mutex);
  if (set_menu_error) return base::fail(*set_menu_error);
  menu = items;
  return {};
}
base::Status SimTray::set_tooltip(const std::string& text) {
  std::lock_guard lock(mutex);
  if (set_tooltip_error) return base::fail(*set_tooltip_error);
  tooltip = text;
  return {};
}

bool SimEventEmitter::emit(std::string_view name, const base::json::Value& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(name), payload});
  return true;
}
std::vector<SimEvent> SimEventEmitter::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(events_, {});
}
std::vector<SimEvent> SimEventEmitter::snapshot() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void SimShell::request_exit(int code) {
  {
    std::lock_guard lock(mutex_);
    if (!exit_code_) exit_code_ = code;
  }
  if (on_exit) on_exit(code);
}

std::optional<int> SimShell::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

base::Result<std::shared_ptr<Window>> SimShell::create_window(const WindowOptions& options) {
  std::lock_guard lock(mutex_);
  if (window_error) return base::fail(*window_error);
  if (windows_.contains(options.label)) return base::fail("a window with the label `" + options.label + "` already exists");
  auto w = std::make_shared<SimWindow>(options);
  windows_.emplace(options.label, w);
  return std::shared_ptr<Window>(w);
}

std::shared_ptr<Window> SimShell::find_window(std::string_view label) { return sim_window(label); }

std::shared_ptr<SimWindow> SimShell::sim_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

base::Result<std::shared_ptr<Tray>> SimShell::create_tray(TrayOptions options) {
  std::lock_guard lock(mutex_);
  if (tray_error) return base::fail(*tray_error);
  std::string id = options.id;
  auto t = std::make_shared<SimTray>(std::move(options));
  trays_[id] = t;
  return std::shared_ptr<Tray>(t);
}

std::shared_ptr<Tray> SimShell::find_tray(std::string_view id) { return sim_tray(id); }

std::shared_ptr<SimTray> SimShell::sim_tray(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second;
}

base::Status SimShell::register_url_schemes(const std::vector<std::string>& schemes) {
  std::lock_guard lock(mutex_);
  registered_schemes.push_back(schemes);
  if (url_scheme_error) return base::fail(*url_scheme_error);
  return {};
}

void SimShell::set_open_url_handler(std::function<void(const std::vector<std::string>&)> handler) {
  std::lock_guard lock(mutex_);
  open_urls_ = std::move(handler);
}

bool SimShell::open_urls(const std::vector<std::string>& urls) {
  std::function<void(const std::vector<std::string>&)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = open_urls_;
  }
  if (!handler) return false;
  handler(urls);
  return true;
}

}  // namespace danvelo::app
