#pragma once
// The main window: a GTK window holding the web view that shows the embedded front end from the
// app's own secure scheme, with the native bridge for commands and events.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/desktop_shell.h"
#include "app/window_state.h"
#include "base/json.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _GdkDragContext GdkDragContext;
typedef struct _GtkSelectionData GtkSelectionData;

namespace danvelo::shell {

inline constexpr const char* kAppScheme = "danvelo";
inline constexpr const char* kAppOrigin = "danvelo://localhost";

struct Asset {
  std::string bytes;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // sent besides Content-Type
};
// The embedded front end: an asset by its path ("/index.html"), or nullopt.
using AssetLookup = std::function<std::optional<Asset>(std::string_view path)>;

struct CommandCall {
  std::string name;
  base::json::Value args;
  std::shared_ptr<app::Window> window;  // the window hosting the calling page
};
// Called exactly once per call, on any thread.
using CommandReply = std::function<void(base::Result<base::json::Value>)>;
// Runs on the main thread; may answer later from another thread.
using CommandHandler = std::function<void(CommandCall, CommandReply)>;
using WindowEventHandler = std::function<app::WindowEventOutcome(app::Window&, const app::WindowEvent&)>;

struct WebWindowHooks {
  AssetLookup assets;
  CommandHandler commands;
  WindowEventHandler window_events;
};

// The event that hands the page the files dropped on its window: {"paths": [local paths]}.
inline constexpr const char* kFilesDroppedEvent = "window-files-dropped";

// The local paths among a drop's URIs: file URIs naming this machine (no host or "localhost"),
// percent-decoded, that lead to regular files now; everything else is left out.
std::vector<std::string> dropped_file_paths(const std::vector<std::string>& uris);

// Largest bridge message accepted from the page.
inline constexpr size_t kMaxBridgeMessage = 16 * 1024 * 1024;
// Call ids are whole numbers that a JS number holds exactly.
inline constexpr uint64_t kMaxBridgeId = (uint64_t{1} << 53) - 1;

class WebWindow final : public app::Window, public std::enable_shared_from_this<WebWindow> {
 public:
  // Builds and shows the window and starts loading the page. Main thread only.
  static base::Result<std::shared_ptr<WebWindow>> create(GtkApplication* app, WebKitWebContext* context,
                                                         const app::WindowOptions& options, WebWindowHooks hooks);
  ~WebWindow() override;

  std::string label() const override { return options_.label; }
  base::Result<bool> is_fullscreen() const override;
  base::Result<bool> is_maximized() const override;
  base::Result<double> scale_factor() const override;
  base::Result<app::PhysicalSize> inner_size() const override;
  base::Status unminimize() override;
  base::Status show() override;
  base::Status set_focus() override;
  base::Status minimize() override;

  // Hands one event to the page (main thread). `payload_json` is a complete JSON text.
  void deliver_event(const std::string& name, const std::string& payload_json);
  // Destroys the native window (main thread).
  void destroy();
  // Settles the page's pending call `id` (main thread).
  void settle(double id, bool ok, const std::string& value_json);

  WebKitWebView* web_view() const { return view_; }

  // Called by the web view's signal handlers.
  // `answer` completes the message's own reply; the page is settled separately.
  void on_message(const std::string& text, std::function<void(std::string)> answer);
  void on_size_allocated(int width, int height);
  bool on_delete();
  void on_state(unsigned state);
  void on_load(const std::string& uri, app::PageLoadEvent event);
  // A drag's data arrived (the web view asks for it while the drag moves over it).
  void on_drag_data(GdkDragContext* context, GtkSelectionData* data);
  // The drag was dropped on the web view: its files go to the page.
  void on_drop(GdkDragContext* context);

 private:
  WebWindow(app::WindowOptions options, WebWindowHooks hooks) : options_(std::move(options)), hooks_(std::move(hooks)) {}

  app::WindowOptions options_;
  WebWindowHooks hooks_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  unsigned state_ = 0;  // GdkWindowState bits
  int last_width_ = 0, last_height_ = 0;
  // The URI list of the drag over the web view, with the drag it belongs to (held).
  GdkDragContext* drag_ = nullptr;
  std::vector<std::string> drag_uris_;
  bool dropped_ = false;  // the drop came before the data
  void hold_drag(GdkDragContext* context);
  void forget_drag();
  void deliver_drop();
};

// The context every web view of the program uses: the app scheme (secure, served from
// `assets`). Created once on the main thread.
WebKitWebContext* app_web_context(AssetLookup assets);

// The bridge's answer texts.
std::string bridge_success(const base::json::Value& value);
std::string bridge_failure(const std::string& error);
struct BridgeMessage {
  double id = 0;
  std::string name;
  base::json::Value args;
};
// Reads one bridge message {"id": number, "cmd": text, "args": value}; args default to {}.
base::Result<BridgeMessage> parse_bridge_message(std::string_view text);

}  // namespace danvelo::shell
