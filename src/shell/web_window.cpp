#include "shell/web_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "diagnostics/log.h"
#include "shell/bridge_script.h"
#include "shell/main_queue.h"

namespace danvelo::shell {
namespace json = base::json;

std::string bridge_success(const json::Value& value) {
  return json::dump_compact(json::Value{{"ok", true}, {"value", value}});
}

std::string bridge_failure(const std::string& error) {
  return json::dump_compact(json::Value{{"ok", false}, {"error", error}});
}

base::Result<BridgeMessage> parse_bridge_message(std::string_view text) {
  if (text.size() > kMaxBridgeMessage) return base::fail("bridge message too large");
  auto doc = json::parse_strict(text);
  if (!doc) return base::fail("malformed bridge message: " + doc.error());
  if (!doc->is_object()) return base::fail("malformed bridge message: not an object");
  BridgeMessage m;
  auto id = doc->find("id");
  if (id == doc->end()) return base::fail("malformed bridge message: no call id");
  auto id_value = json::as_u64(*id);
  if (!id_value || *id_value > kMaxBridgeId) return base::fail("malformed bridge message: the call id is not a whole number below 2^53");
  m.id = static_cast<double>(*id_value);
  auto name = doc->find("cmd");
  if (name == doc->end() || !name->is_string()) return base::fail("malformed bridge message: no command name");
  m.name = name->get<std::string>();
  m.args = json::Value::object();
  if (auto a = doc->find("args"); a != doc->end()) m.args = *a;
  return m;
}

std::vector<std::string> dropped_file_paths(const std::vector<std::string>& uris) {
  std::vector<std::string> out;
  for (const auto& uri : uris) {
    if (!uri.starts_with("file:")) continue;
    GError* error = nullptr;
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(uri.c_str(), &host, &error);
    if (error) g_error_free(error);
    bool local = host == nullptr || g_strcmp0(host, "localhost") == 0;
    g_free(host);
    if (!path) continue;
    std::string text = path;
    g_free(path);
    struct stat st{};
    if (local && !text.empty() && text.front() == '/' && ::stat(text.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(std::move(text));
  }
  return out;
}

InputMethodChoice choose_input_method(std::string_view env, std::string_view setting, std::string_view xmodifiers) {
  // GTK takes the environment's list first, then the toolkit setting; the first name counts.
  std::string_view named = !env.empty() ? env : setting;
  named = named.substr(0, named.find(':'));
  if (!named.empty()) return {.use_simple_context = false, .composite = named == "xim"};
  // "@im=NAME" names an input method server; "@im=none" (or nothing) names none.
  std::string_view server;
  if (auto at = xmodifiers.find("@im="); at != std::string_view::npos) {
    server = xmodifiers.substr(at + 4);
    server = server.substr(0, server.find('@'));
  }
  if (!server.empty() && server != "none") return {.use_simple_context = false, .composite = true};
  return {.use_simple_context = true, .composite = false};
}

bool make_private_tree(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir, ec);
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (::chmod(dir.c_str(), 0700) != 0) return false;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) ::chmod(it->path().c_str(), 0700);
    else if (S_ISREG(st.st_mode)) ::chmod(it->path().c_str(), 0600);
  }
  return true;
}

namespace {

bool is_own_page(std::string_view uri) {
  return uri.starts_with(kAppOrigin) && (uri.size() == std::string_view(kAppOrigin).size() || uri[std::string_view(kAppOrigin).size()] == '/');
}

// --- app scheme ---

void finish_not_found(WebKitURISchemeRequest* request, const std::string& what) {
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", what.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* assets = static_cast<AssetLookup*>(data);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = raw_path && *raw_path ? raw_path : "/";
  if (!is_own_page(uri)) return finish_not_found(request, uri);
  if (path == "/") path = "/index.html";
  std::optional<Asset> asset = *assets ? (*assets)(path) : std::nullopt;
  if (!asset) return finish_not_found(request, path);
  gsize length = asset->bytes.size();
  gpointer copy = g_memdup2(asset->bytes.data(), length);
  GInputStream* stream = g_memory_input_stream_new_from_data(copy, static_cast<gssize>(length), g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  for (const auto& [name, value] : asset->headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// --- bridge ---

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* window = static_cast<WebWindow*>(data);
  const char* uri = webkit_web_view_get_uri(window->web_view());
  if (!uri || !is_own_page(uri)) {
    webkit_script_message_reply_return_error_message(reply, "bridge refused for this page");
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    JSCContext* ctx = jsc_value_get_context(value);
    std::string text = bridge_failure("malformed bridge message: not a string");
    JSCValue* answer = jsc_value_new_string(ctx, text.c_str());
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
  }
  gchar* raw = jsc_value_to_string(value);
  std::string text = raw ? raw : "";
  g_free(raw);
  webkit_script_message_reply_ref(reply);
  JSCContext* ctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  auto answer = [reply, ctx](std::string reply_text) {
    JSCValue* v = jsc_value_new_string(ctx, reply_text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(reply);
    g_object_unref(ctx);
  };
  window->on_message(text, std::move(answer));
  return TRUE;
}

// --- navigation, loading, crashes ---

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = raw ? raw : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // Web links the user followed go to the system browser; nothing else leaves the app.
  if ((uri.starts_with("https://") || uri.starts_with("http://")) && webkit_navigation_action_is_user_gesture(action)) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      diagnostics::log_line("webview", fmt::format("event=open_external_failed error={}", error ? error->message : "unknown"));
      if (error) g_error_free(error);
    }
  }
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  const char* uri = webkit_web_view_get_uri(view);
  if (event == WEBKIT_LOAD_STARTED) static_cast<WebWindow*>(data)->on_load(uri ? uri : "", app::PageLoadEvent::Started);
  if (event == WEBKIT_LOAD_FINISHED) static_cast<WebWindow*>(data)->on_load(uri ? uri : "", app::PageLoadEvent::Finished);
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  diagnostics::log_line("webview", fmt::format("event=web_process_terminated reason={}", static_cast<int>(reason)));
  webkit_web_view_reload(view);
}

// --- file drops ---

void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint, gpointer self) {
  static_cast<WebWindow*>(self)->on_drag_data(context, data);
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer self) {
  static_cast<WebWindow*>(self)->on_drop(context);
  return FALSE;  // the web view goes on to hand the drop to the page
}

// --- window ---

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) { return static_cast<WebWindow*>(data)->on_delete() ? TRUE : FALSE; }

gboolean on_window_state_event(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  static_cast<WebWindow*>(data)->on_state(event->new_window_state);
  return FALSE;
}

// The user came to the window: it needs no attention, and later shows take the focus again.
gboolean on_focus_in(GtkWidget* window, GdkEvent*, gpointer) {
  gtk_window_set_urgency_hint(GTK_WINDOW(window), FALSE);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), TRUE);
  return FALSE;
}

gboolean on_map_changed(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<WebWindow*>(data)->on_visibility();
  return FALSE;
}

gboolean on_release_timer(gpointer data) {
  static_cast<WebWindow*>(data)->on_release_due();
  return G_SOURCE_REMOVE;
}

// Whether the page holds the window: a pairing, dialog or download it drives is under way. A page
// without the answer (not loaded, or broken) holds nothing.
constexpr const char* kPageHeldBody = "return typeof window.__danveloPageHeld === 'function' ? !!window.__danveloPageHeld() : false;";

void on_held_answered(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::weak_ptr<WebWindow>> weak(static_cast<std::weak_ptr<WebWindow>*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  bool held = false;
  if (error) {
    g_error_free(error);
  } else if (value && jsc_value_is_boolean(value)) {
    held = jsc_value_to_boolean(value);
  }
  if (value) g_object_unref(value);
  if (auto self = weak->lock()) self->on_held_answer(held);
}

void on_size_allocate(GtkWidget*, GdkRectangle* allocation, gpointer data) {
  static_cast<WebWindow*>(data)->on_size_allocated(allocation->width, allocation->height);
}

void on_script_finished(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  if (error) {
    diagnostics::log_line("webview", fmt::format("event=bridge_call_failed error={}", error->message));
    g_error_free(error);
  }
}

// An event the page had no receiver for (the page was loading) is logged and dropped.
void on_event_delivered(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::string> name(static_cast<std::string*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (error) {
    diagnostics::log_line("webview", fmt::format("event=bridge_call_failed error={}", error->message));
    g_error_free(error);
  } else if (value && jsc_value_is_boolean(value) && !jsc_value_to_boolean(value)) {
    diagnostics::log_line("webview", fmt::format("event=bridge_event_dropped name={}", *name));
  }
  if (value) g_object_unref(value);
}

}  // namespace

WebKitWebContext* app_web_context(AssetLookup assets) {
  WebKitWebContext* context = webkit_web_context_new();
  auto* owned = new AssetLookup(std::move(assets));
  webkit_web_context_register_uri_scheme(
      context, kAppScheme, on_scheme_request, owned, [](gpointer p) { delete static_cast<AssetLookup*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

base::Result<std::shared_ptr<WebWindow>> WebWindow::create(GtkApplication* app, const app::WindowOptions& options, WebWindowHooks hooks) {
  if (!hooks.new_context) return base::fail("no web context for the main window");
  std::shared_ptr<WebWindow> self(new WebWindow(options, std::move(hooks)));
  GtkWidget* window = gtk_application_window_new(app);
  if (!window) return base::fail("failed to create the main window");
  self->window_ = GTK_WINDOW(window);
  gtk_window_set_title(self->window_, options.title.c_str());
  gtk_window_set_default_size(self->window_, static_cast<gint>(options.width), static_cast<gint>(options.height));
  gtk_window_set_resizable(self->window_, options.resizable);
  if (options.centered) gtk_window_set_position(self->window_, GTK_WIN_POS_CENTER);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), self.get());
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state_event), self.get());
  g_signal_connect(window, "map-event", G_CALLBACK(on_map_changed), self.get());
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
  g_signal_connect(window, "unmap-event", G_CALLBACK(on_map_changed), self.get());
  self->create_page();
  if (!self->view_) {
    gtk_widget_destroy(window);
    self->window_ = nullptr;
    return base::fail("failed to create the web view");
  }
  gtk_widget_show_all(window);
  return self;
}

void WebWindow::create_page() {
  if (view_ || !window_) return;
  // The web processes start while the page is made and inherit this mask: what they store (local
  // storage, caches) is the user's alone.
  const mode_t mask = ::umask(077);
  struct RestoreMask {
    mode_t mask;
    ~RestoreMask() { ::umask(mask); }
  } restore{mask};
  WebKitWebContext* context = hooks_.new_context();
  if (!context) return;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandlerName, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::danvelo", G_CALLBACK(on_script_message), this);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);  // the view holds it
  view_ = WEBKIT_WEB_VIEW(view);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The page is a plain 2D interface: painting it without GPU compositing spares the web process
  // its GL context (a software one on most X11 sessions), about half its memory, and start-up time.
  // The X input method needs compositing (see choose_input_method).
  webkit_settings_set_hardware_acceleration_policy(
      settings, hooks_.composite ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The view paints the page's own background until the document paints: a page made again never
  // shows a white window first.
  GdkRGBA background{};
  if (gdk_rgba_parse(&background, kPageBackground)) webkit_web_view_set_background_color(view_, &background);
  gtk_widget_set_size_request(view, static_cast<gint>(options_.min_width), static_cast<gint>(options_.min_height));
  gtk_container_add(GTK_CONTAINER(window_), view);

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view, "size-allocate", G_CALLBACK(on_size_allocate), this);
  // Ahead of the web view's own handlers, which give the page no paths for dropped files.
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), this);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), this);

  std::string url = fmt::format("{}/{}", kAppOrigin, options_.page);
  const bool again = page_created_once_;
  page_created_once_ = true;
  if (again) {
    diagnostics::log_line("webview", "event=page_recreated");
    if (options_.on_page_load) options_.on_page_load(url, app::PageLoadEvent::Recreated);
  }
  webkit_web_view_load_uri(view_, url.c_str());
  gtk_widget_show(view);
  // The keyboard goes to the page: a view made in a window already shown is not given the focus.
  gtk_widget_grab_focus(view);
}

void WebWindow::release_page() {
  if (!view_) return;
  forget_drag();
  GtkWidget* view = GTK_WIDGET(view_);
  view_ = nullptr;
  last_width_ = last_height_ = 0;
  // The view holds the last reference to its context: both go, and the web processes end.
  gtk_widget_destroy(view);
  diagnostics::log_line("webview", "event=page_released");
}

bool WebWindow::hidden() const {
  if (!window_) return true;
  return (state_ & GDK_WINDOW_STATE_ICONIFIED) != 0 || !gtk_widget_get_mapped(GTK_WIDGET(window_));
}

void WebWindow::arm_release(std::chrono::seconds delay) {
  cancel_release();
  release_timer_ = g_timeout_add_seconds(static_cast<guint>(delay.count()), on_release_timer, this);
}

void WebWindow::cancel_release() {
  if (release_timer_) g_source_remove(release_timer_);
  release_timer_ = 0;
}

void WebWindow::on_visibility() {
  if (!window_) return;
  if (hidden()) {
    if (view_ && !release_timer_ && !asking_) arm_release(kHiddenPageRelease);
    return;
  }
  cancel_release();
  held_logged_ = false;
  if (!view_) create_page();
}

void WebWindow::on_release_due() {
  release_timer_ = 0;
  if (!view_ || !hidden()) return;
  asking_ = true;
  webkit_web_view_call_async_javascript_function(view_, kPageHeldBody, -1, nullptr, nullptr, nullptr, nullptr, on_held_answered,
                                                 new std::weak_ptr<WebWindow>(weak_from_this()));
}

void WebWindow::on_held_answer(bool held) {
  asking_ = false;
  if (!view_ || !hidden()) return;
  if (held) {
    if (!held_logged_) diagnostics::log_line("webview", "event=page_held_while_hidden");
    held_logged_ = true;
    arm_release(kHeldPageRecheck);
    return;
  }
  release_page();
}

WebWindow::~WebWindow() {
  cancel_release();
  forget_drag();
}

void WebWindow::destroy() {
  cancel_release();
  forget_drag();
  if (!window_) return;
  GtkWidget* w = GTK_WIDGET(window_);
  window_ = nullptr;
  view_ = nullptr;
  gtk_widget_destroy(w);
}

base::Result<bool> WebWindow::is_fullscreen() const {
  if (!window_) return base::fail("window is gone");
  return (state_ & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

base::Result<bool> WebWindow::is_maximized() const {
  if (!window_) return base::fail("window is gone");
  return gtk_window_is_maximized(window_) != 0;
}

base::Result<double> WebWindow::scale_factor() const {
  if (!window_) return base::fail("window is gone");
  return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
}

base::Result<app::PhysicalSize> WebWindow::inner_size() const {
  if (!window_) return base::fail("window is gone");
  if (state_ & GDK_WINDOW_STATE_ICONIFIED) return app::PhysicalSize{0, 0};
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  int w = 0, h = 0;
  if (view_) {
    w = gtk_widget_get_allocated_width(GTK_WIDGET(view_));
    h = gtk_widget_get_allocated_height(GTK_WIDGET(view_));
  } else {
    gtk_window_get_size(window_, &w, &h);
  }
  return app::PhysicalSize{static_cast<uint32_t>(std::max(w, 0) * scale), static_cast<uint32_t>(std::max(h, 0) * scale)};
}

base::Status WebWindow::unminimize() {
  if (!window_) return base::fail("window is gone");
  gtk_window_deiconify(window_);
  return {};
}

base::Status WebWindow::show() {
  if (!window_) return base::fail("window is gone");
  gtk_widget_show(GTK_WIDGET(window_));
  return {};
}

base::Status WebWindow::set_focus() {
  if (!window_) return base::fail("window is gone");
  gtk_window_set_focus_on_map(window_, TRUE);
  gtk_window_set_urgency_hint(window_, FALSE);
  gtk_window_present(window_);
  return {};
}

void WebWindow::raise_without_focus() {
  if (!window_) return;
  gtk_window_set_focus_on_map(window_, FALSE);
  gtk_window_set_urgency_hint(window_, TRUE);
  gtk_window_deiconify(window_);
  gtk_widget_show(GTK_WIDGET(window_));
}

base::Status WebWindow::minimize() {
  if (!window_) return base::fail("window is gone");
  gtk_window_iconify(window_);
  return {};
}

void WebWindow::deliver_event(const std::string& name, const std::string& payload_json) {
  if (!view_) return;
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&builder, "{sv}", "name", g_variant_new_string(name.c_str()));
  g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
  GVariant* args = g_variant_ref_sink(g_variant_builder_end(&builder));
  webkit_web_view_call_async_javascript_function(view_, kDeliverEventBody, -1, args, nullptr, nullptr, nullptr, on_event_delivered,
                                                 new std::string(name));
  g_variant_unref(args);
}

void WebWindow::on_message(const std::string& text, std::function<void(std::string)> answer) {
  auto parsed = parse_bridge_message(text);
  if (!parsed) {
    answer(bridge_failure(parsed.error()));
    return;
  }
  // The reply may come from any thread; WebKit is touched only on the main thread.
  std::weak_ptr<WebWindow> weak = weak_from_this();
  auto shared_answer = std::make_shared<std::function<void(std::string)>>(std::move(answer));
  double id = parsed->id;
  CommandReply reply = [weak, shared_answer, id](base::Result<json::Value> result) {
    bool ok = result.has_value();
    std::string value = json::dump_compact(ok ? *result : json::Value(result.error()));
    std::string envelope = ok ? bridge_success(*result) : bridge_failure(result.error());
    run_on_main([weak, shared_answer, id, ok, value = std::move(value), envelope = std::move(envelope)] {
      if (auto self = weak.lock()) self->settle(id, ok, value);
      (*shared_answer)(envelope);
    });
  };
  if (!hooks_.commands) {
    reply(base::fail(fmt::format("Command {} not found", parsed->name)));
    return;
  }
  hooks_.commands(CommandCall{std::move(parsed->name), std::move(parsed->args), shared_from_this()}, std::move(reply));
}

void WebWindow::settle(double id, bool ok, const std::string& value_json) {
  if (!view_) return;
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&builder, "{sv}", "id", g_variant_new_double(id));
  g_variant_builder_add(&builder, "{sv}", "ok", g_variant_new_int32(ok ? 1 : 0));  // booleans are not passed
  g_variant_builder_add(&builder, "{sv}", "value", g_variant_new_string(value_json.c_str()));
  GVariant* args = g_variant_ref_sink(g_variant_builder_end(&builder));
  webkit_web_view_call_async_javascript_function(view_, kSettleBody, -1, args, nullptr, nullptr, nullptr, on_script_finished, nullptr);
  g_variant_unref(args);
}

void WebWindow::on_size_allocated(int width, int height) {
  if (width == last_width_ && height == last_height_) return;
  last_width_ = width;
  last_height_ = height;
  if (!hooks_.window_events || !window_ || (state_ & GDK_WINDOW_STATE_ICONIFIED)) return;
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  app::WindowEvent event{app::WindowEventKind::Resized,
                         {static_cast<uint32_t>(std::max(width, 0) * scale), static_cast<uint32_t>(std::max(height, 0) * scale)}};
  hooks_.window_events(*this, event);
}

bool WebWindow::on_delete() {
  // The page answers the close button; while it is gone the window comes up with it again.
  if (!view_) {
    diagnostics::log_line("webview", "event=close_requested_without_page");
    if (window_) {
      gtk_window_deiconify(window_);
      gtk_window_present(window_);
    }
    return true;
  }
  if (!hooks_.window_events) return true;
  return hooks_.window_events(*this, {app::WindowEventKind::CloseRequested, {}}).cancel_close;
}

void WebWindow::on_state(unsigned state) {
  state_ = state;
  on_visibility();
}

void WebWindow::forget_drag() {
  if (drag_) g_object_unref(drag_);
  drag_ = nullptr;
  drag_uris_.clear();
  dropped_ = false;
}

void WebWindow::hold_drag(GdkDragContext* context) {
  if (context == drag_) return;
  forget_drag();
  drag_ = GDK_DRAG_CONTEXT(g_object_ref(context));
}

// The data may come while the drag moves or only after the drop; the page gets the paths once
// both the data and the drop are there.
void WebWindow::on_drag_data(GdkDragContext* context, GtkSelectionData* data) {
  if (gtk_selection_data_get_target(data) != gdk_atom_intern_static_string("text/uri-list")) return;
  hold_drag(context);
  drag_uris_.clear();
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u) drag_uris_.emplace_back(*u);
    g_strfreev(uris);
  }
  if (dropped_) deliver_drop();
}

void WebWindow::on_drop(GdkDragContext* context) {
  hold_drag(context);
  dropped_ = true;
  if (!drag_uris_.empty()) deliver_drop();
}

void WebWindow::deliver_drop() {
  // A drop of only folders or remote items still reaches the page (with no paths), so it can say
  // why nothing was shared.
  std::vector<std::string> paths = dropped_file_paths(drag_uris_);
  const bool had_items = !drag_uris_.empty();
  forget_drag();
  if (!had_items) return;
  json::Value list = json::Value::array();
  for (auto& p : paths) list.push_back(std::move(p));
  deliver_event(kFilesDroppedEvent, json::dump_compact(json::Value{{"paths", std::move(list)}}));
}

void WebWindow::on_load(const std::string& uri, app::PageLoadEvent event) {
  if (options_.on_page_load) options_.on_page_load(uri, event);
}

}  // namespace danvelo::shell
