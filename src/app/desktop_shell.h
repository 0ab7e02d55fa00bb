#pragma once
// What the start-up sequence, the window handler and the tray need of the desktop shell: native
// windows, the tray icon and the URL-scheme facility. The GTK shell implements it for the
// program; SimShell (app/sim_shell.h) implements it in memory for tests and the test host.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "base/result.h"

namespace danvelo::app {

struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

// A native window. Every query may fail; callers decide what a failure counts as.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual base::Result<bool> is_fullscreen() const = 0;
  virtual base::Result<bool> is_maximized() const = 0;
  virtual base::Result<double> scale_factor() const = 0;
  // The inner (content) size in physical pixels.
  virtual base::Result<PhysicalSize> inner_size() const = 0;
  virtual base::Status unminimize() = 0;
  virtual base::Status show() = 0;
  virtual base::Status set_focus() = 0;
  virtual base::Status minimize() = 0;
};

// Recreated: the window made its page again after letting it go (the load is timed afresh).
enum class PageLoadEvent : uint8_t { Started, Finished, Recreated };
using PageLoadHandler = std::function<void(const std::string& url, PageLoadEvent event)>;

struct WindowOptions {
  std::string label;
  std::string page;  // the application page, e.g. "index.html"
  std::string title;
  uint32_t width = 0;  // inner size in logical pixels
  uint32_t height = 0;
  uint32_t min_width = 0;
  uint32_t min_height = 0;
  bool resizable = true;
  bool centered = true;
  PageLoadHandler on_page_load;
};

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool operator==(const TrayMenuItem&) const = default;
};

enum class TrayButton : uint8_t { Left, Right, Middle, Other };
enum class TrayButtonState : uint8_t { Up, Down };
enum class TrayIconEventKind : uint8_t { Click, DoubleClick, Enter, Move, Leave };

struct TrayIconEvent {
  TrayIconEventKind kind = TrayIconEventKind::Click;
  TrayButton button = TrayButton::Left;
  TrayButtonState state = TrayButtonState::Up;
};

struct TrayOptions {
  std::string id;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = false;
  std::function<void(const TrayIconEvent&)> on_icon_event;
  std::function<void(const std::string& item_id)> on_menu_event;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Replaces the whole menu.
  virtual base::Status set_menu(const std::vector<TrayMenuItem>& items) = 0;
  virtual base::Status set_tooltip(const std::string& text) = 0;
};

// The running desktop application as the core sees it. Window and tray calls are made on the
// shell's main thread; events() and request_exit() may be called from any thread.
class DesktopShell : public AppHandle {
 public:
  virtual base::Result<std::shared_ptr<Window>> create_window(const WindowOptions& options) = 0;
  // nullptr when no window has that label.
  virtual std::shared_ptr<Window> find_window(std::string_view label) = 0;
  // The application's default window icon is present.
  virtual bool has_default_icon() const = 0;
  virtual base::Result<std::shared_ptr<Tray>> create_tray(TrayOptions options) = 0;
  // nullptr when no tray icon has that id.
  virtual std::shared_ptr<Tray> find_tray(std::string_view id) = 0;
  // Registers the URL schemes the program handles with the desktop.
  virtual base::Status register_url_schemes(const std::vector<std::string>& schemes) = 0;
  // The handler of URLs of those schemes opened through the running instance (a later start
  // hands its URLs over); called on the main thread.
  virtual void set_open_url_handler(std::function<void(const std::vector<std::string>& urls)> handler) = 0;
};

// The shell behind an application handle, or nullptr when the handle has none (a bare core).
inline DesktopShell* shell_of(AppHandle& app) { return dynamic_cast<DesktopShell*>(&app); }

}  // namespace danvelo::app
