#pragma once
// The main window: a GTK window holding the web view that shows the embedded front end from the
// app's own secure scheme, with the native bridge for commands and events.
#include <chrono>
#include <filesystem>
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
// The page's background (its style sheet's --bg), painted by the view before the document.
inline constexpr const char* kPageBackground = "#080a0f";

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
  // Makes the web context of each page the window creates (a page let go takes its context, and
  // with it both web processes, along).
  std::function<WebKitWebContext*()> new_context;
  // Paint the page with compositing (see choose_input_method).
  bool composite = false;
};

// A window minimised or hidden this long lets its page go, unless the page holds it.
inline constexpr std::chrono::seconds kHiddenPageRelease{30};
// How often a hidden page that holds the window is asked again.
inline constexpr std::chrono::seconds kHeldPageRecheck{5};

// How the web view takes keyboard input. Painted without compositing, the web view stops for good
// once the X input method module takes a text field's focus; with compositing, or with any other
// input context, it works. So: nothing configured (no GTK_IM_MODULE, no toolkit setting, no input
// method server in XMODIFIERS) takes GTK's simple context and keeps compositing off; the X input
// method in use (named, or the locale's default with a server named in XMODIFIERS) turns
// compositing on; any other module is left as it is.
struct InputMethodChoice {
  bool use_simple_context = false;
  bool composite = false;
  bool operator==(const InputMethodChoice&) const = default;
};
InputMethodChoice choose_input_method(std::string_view gtk_im_module_env, std::string_view gtk_im_module_setting,
                                      std::string_view xmodifiers);

// Makes `dir` (created when missing) and everything below it private to the user: folders 0700,
// files 0600. Symbolic links are left alone, not followed. False when `dir` cannot be made.
bool make_private_tree(const std::filesystem::path& dir);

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
  static base::Result<std::shared_ptr<WebWindow>> create(GtkApplication* app, const app::WindowOptions& options, WebWindowHooks hooks);
  ~WebWindow() override;

  std::string label() const override { return options_.label; }
  base::Result<bool> is_fullscreen() const override;
  base::Result<bool> is_maximized() const override;
  base::Result<double> scale_factor() const override;
  base::Result<app::PhysicalSize> inner_size() const override;
  base::Status unminimize() override;
  base::Status show() override;
  base::Status set_focus() override;
  // Up from the tray or the task bar without taking the focus from what the user is typing in;
  // the window asks for attention instead.
  void raise_without_focus();
  base::Status minimize() override;

  // Hands one event to the page (main thread). `payload_json` is a complete JSON text.
  void deliver_event(const std::string& name, const std::string& payload_json);
  // Destroys the native window (main thread).
  void destroy();
  // Settles the page's pending call `id` (main thread).
  void settle(double id, bool ok, const std::string& value_json);

  WebKitWebView* web_view() const { return view_; }
  // The page is there (it is let go while the window stays hidden).
  bool has_page() const { return view_ != nullptr; }
  // The window is minimised or not shown.
  bool hidden() const;

  // Called by the web view's signal handlers.
  // `answer` completes the message's own reply; the page is settled separately.
  void on_message(const std::string& text, std::function<void(std::string)> answer);
  void on_size_allocated(int width, int height);
  bool on_delete();
  void on_state(unsigned state);
  // The window was mapped or unmapped.
  void on_visibility();
  // The release timer ran out.
  void on_release_due();
  // The page's answer whether it holds the window.
  void on_held_answer(bool held);
  void on_load(const std::string& uri, app::PageLoadEvent event);
  // A drag's data arrived (the web view asks for it while the drag moves over it).
  void on_drag_data(GdkDragContext* context, GtkSelectionData* data);
  // The drag was dropped on the web view: its files go to the page.
  void on_drop(GdkDragContext* context);

 private:
  WebWindow(app::WindowOptions options, WebWindowHooks hooks) : options_(std::move(options)), hooks_(std::move(hooks)) {}
  // Creates the web view in the window and starts loading the page.
  void create_page();
  // Destroys the web view and its context.
  void release_page();
  void arm_release(std::chrono::seconds delay);
  void cancel_release();

  app::WindowOptions options_;
  WebWindowHooks hooks_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  unsigned state_ = 0;  // GdkWindowState bits
  unsigned release_timer_ = 0;  // GLib source id, 0 when none
  bool asking_ = false;  // a held query to the page is out
  bool held_logged_ = false;  // the page's hold was logged since the window was last shown
  bool page_created_once_ = false;
  int last_width_ = 0, last_height_ = 0;
  // The URI list of the drag over the web view, with the drag it belongs to (held).
  GdkDragContext* drag_ = nullptr;
  std::vector<std::string> drag_uris_;
  bool dropped_ = false;  // the drop came before the data
  void hold_drag(GdkDragContext* context);
  void forget_drag();
  void deliver_drop();
};

// A web context for the program's page: the app scheme (secure, served from `assets`), the
// document-viewer cache model (one local page, no browsing cache). Main thread.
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
