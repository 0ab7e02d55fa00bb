#include "shell/gtk_shell.h"

#include <pthread.h>
#include <unistd.h>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "app/deep_link.h"
#include "app/process_entry.h"
#include "app/setup.h"
#include "app/tray.h"
#include "app/window_state.h"
#include "base/json.h"
#include "pairing/pairing_status.h"
#include "diagnostics/log.h"
#include "shell/self_exe.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/x11/x11_connection.h"
#include "shell/app_icon.h"
#include "shell/main_queue.h"
#include "shell/tray_indicator.h"
#include "shell/url_scheme.h"

#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#undef Status  // Xlib's macro would hide base::Status
#endif

namespace danvelo::shell {
namespace fs = std::filesystem;

bool ShellEvents::emit(std::string_view name, const base::json::Value& payload) {
  std::string text = base::json::dump_compact(payload);
  MainQueue::instance().post([deliver = deliver_, n = std::string(name), t = std::move(text)] { deliver(n, t); });
  return true;
}

namespace {

// The web view's own storage (local storage, caches) under the program's name, as WebKit places it.
void make_web_storage_private() {
  const char* name = g_get_prgname();
  if (!name || !*name) return;
  for (const char* base : {g_get_user_data_dir(), g_get_user_cache_dir()}) {
    fs::path dir = fs::path(base) / name;
    if (!make_private_tree(dir)) diagnostics::log_line("webview", fmt::format("event=storage_not_private path={}", dir.string()));
  }
}

// Picks the input context before any web view exists.
bool settle_input_method() {
  gchar* setting = nullptr;
  GtkSettings* settings = gtk_settings_get_default();
  if (settings) g_object_get(settings, "gtk-im-module", &setting, nullptr);
  const char* env = g_getenv("GTK_IM_MODULE");
  const char* xmodifiers = g_getenv("XMODIFIERS");
  InputMethodChoice choice = choose_input_method(env ? env : "", setting ? setting : "", xmodifiers ? xmodifiers : "");
  g_free(setting);
  if (choice.use_simple_context && settings) g_object_set(settings, "gtk-im-module", "gtk-im-context-simple", nullptr);
  diagnostics::log_line("webview", fmt::format("event=input_method simple_context={} composite={}", choice.use_simple_context,
                                               choice.composite));
  return choice.composite;
}

}  // namespace

GtkShell::GtkShell(GtkApplication* app, ShellContext context)
    : app_(app), context_(std::move(context)), events_([this](const std::string& n, const std::string& p) { deliver(n, p); }) {
  make_web_storage_private();
  composite_ = settle_input_method();
  facilities_ = shellnet::ShellFacilities::create(shellnet::build_facilities_config(diagnostics::kAppVersion, program_file()), events_, [this] {
    {
      std::lock_guard lock(exit_mutex_);
      restart_ = true;
    }
    request_exit(0);
  });
}

bool GtkShell::restart_requested() const {
  std::lock_guard lock(exit_mutex_);
  return restart_;
}

GtkShell::~GtkShell() {
  // What the web view wrote during this run becomes private too.
  make_web_storage_private();
  if (context_.icon) g_object_unref(context_.icon);
}

void GtkShell::deliver(const std::string& name, const std::string& payload) {
  if (name == pairing::kPairingStatusEvent) raise_for_pairing_requests(payload);
  for (auto& [label, window] : windows_) window->deliver_event(name, payload);
}

void GtkShell::raise_for_pairing_requests(const std::string& payload) {
  auto status = base::json::parse_strict(payload);
  if (!status) return;
  if (!pairing_raise_.should_raise(*status, app::PairingRaiseRule::Clock::now())) return;
  auto it = windows_.find(app::kMainWindowLabel);
  if (it == windows_.end() || !it->second->hidden()) return;
  diagnostics::log_line("webview", "event=raised_for_pairing_request");
  it->second->raise_without_focus();
}

void GtkShell::request_exit(int code) {
  {
    std::lock_guard lock(exit_mutex_);
    if (!exit_code_) exit_code_ = code;
  }
  run_on_main([this] {
    for (auto& [label, window] : windows_) window->destroy();
    g_application_quit(G_APPLICATION(app_));
  });
}

std::optional<int> GtkShell::exit_code() const {
  std::lock_guard lock(exit_mutex_);
  return exit_code_;
}

base::Result<std::shared_ptr<app::Window>> GtkShell::create_window(const app::WindowOptions& options) {
  if (windows_.contains(options.label)) return base::fail(fmt::format("a window with the label `{}` already exists", options.label));
  WebWindowHooks hooks;
  hooks.commands = [this](CommandCall call, CommandReply reply) {
    if (facilities_ && shellnet::ShellFacilities::handles(call.name)) {
      facilities_->invoke(call.name, call.args, [reply = std::move(reply)](base::Result<base::json::Value> r) { reply(std::move(r)); });
      return;
    }
    if (!commands_) {
      reply(base::fail(fmt::format("Command {} not found", call.name)));
      return;
    }
    commands_(std::move(call), std::move(reply));
  };
  hooks.window_events = [this](app::Window& w, const app::WindowEvent& e) {
    if (!window_events_) return app::WindowEventOutcome{.cancel_close = e.kind == app::WindowEventKind::CloseRequested};
    return window_events_(w, e);
  };
  hooks.new_context = [assets = context_.assets] { return app_web_context(assets); };
  hooks.composite = composite_;
  auto window = WebWindow::create(app_, options, std::move(hooks));
  if (!window) return std::unexpected(window.error());
  windows_.emplace(options.label, *window);
  return std::shared_ptr<app::Window>(*window);
}

std::shared_ptr<app::Window> GtkShell::find_window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

bool GtkShell::has_default_icon() const {
  GList* icons = gtk_window_get_default_icon_list();
  bool present = icons != nullptr;
  g_list_free(icons);
  return present;
}

namespace {

// The tray icon's file is a copy made again at every start: an unchanged copy is kept, and a new
// one is renamed into place without waiting for the disk (nothing depends on it surviving a crash).
bool write_tray_icon(const fs::path& path, std::string_view png) {
  if (auto existing = platform::read_file(path); existing && *existing == png) return true;
  fs::path tmp = path;
  tmp += fmt::format(".tmp-{}", platform::process().pid());
  GError* error = nullptr;
  if (!g_file_set_contents_full(tmp.c_str(), png.data(), static_cast<gssize>(png.size()), G_FILE_SET_CONTENTS_NONE, 0600, &error)) {
    g_error_free(error);
    return false;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (!ec) return true;
  fs::remove(tmp, ec);
  return false;
}

}  // namespace

base::Result<std::shared_ptr<app::Tray>> GtkShell::create_tray(app::TrayOptions options) {
  // The indicator host reads the icon from a file: keep a copy in the user's runtime folder.
  fs::path icon_file;
  if (!context_.icon_png.empty()) {
    fs::path dir = fs::path(g_get_user_runtime_dir()) / platform::kAppIdentifier;
    std::error_code ec;
    fs::create_directories(dir, ec);
    fs::permissions(dir, fs::perms::owner_all, ec);
    fs::path candidate = dir / "danvelo-tray.png";
    if (write_tray_icon(candidate, context_.icon_png)) icon_file = candidate;
  }
  std::string id = options.id;
  auto tray = IndicatorTray::create(std::move(options), icon_file);
  if (!tray) return std::unexpected(tray.error());
  trays_[id] = *tray;
  return std::shared_ptr<app::Tray>(*tray);
}

std::shared_ptr<app::Tray> GtkShell::find_tray(std::string_view id) {
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second;
}

base::Status GtkShell::register_url_schemes(const std::vector<std::string>& schemes) {
  for (const auto& scheme : schemes)
    if (auto r = register_url_scheme(scheme, program_file(), user_applications_dir()); !r) return r;
  return {};
}

void GtkShell::set_open_url_handler(std::function<void(const std::vector<std::string>&)> handler) { open_urls_ = std::move(handler); }

void GtkShell::open_urls(const std::vector<std::string>& urls) {
  if (open_urls_) open_urls_(urls);
}

bool run_on_large_stack(const std::function<void()>& body) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
  pthread_t thread;
  auto* task = new std::function<void()>(body);
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* f = static_cast<std::function<void()>*>(p);
        (*f)();
        return nullptr;
      },
      task);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete task;
    return false;
  }
  pthread_join(thread, nullptr);
  delete task;
  return true;
}

namespace {

struct RunState {
  RunOptions options;
  ShellContext context;
  std::unique_ptr<GtkShell> shell;
  runtime::ServiceRegistry registry;
  bool ready = false;
  bool services_ended = false;
};

// The running application, for the display-lost path (set while run() runs), and the exit code
// once it has ended.
std::atomic<RunState*> g_running{nullptr};
std::atomic<int> g_ended_code{kDisplayLostExitCode};

// After the display went away the orderly end gets this long before the process ends anyway
// (a call that waits for the main thread, such as an open file dialog, never returns).
constexpr std::chrono::seconds kDisplayLostDeadline{20};

// Once per process: logs the loss and starts the deadline.
void note_display_lost(const char* noticed_by) {
  static std::atomic<bool> once{false};
  if (once.exchange(true)) return;
  diagnostics::log_line("app", fmt::format("event=display_lost noticed_by={}", noticed_by));
  std::fprintf(stderr, "danvelo: the connection to the display was lost; ending\n");
  std::thread([] {
    std::this_thread::sleep_for(kDisplayLostDeadline);
    diagnostics::log_line("app", "event=display_lost_deadline_passed");
    std::fflush(nullptr);
    _exit(kDisplayLostExitCode);
  }).detach();
}

// On the main thread: the services end once, whichever way the program ends.
void end_services(RunState& state) {
  if (!state.ready || state.services_ended || !state.options.shutdown) return;
  state.services_ended = true;
  state.options.shutdown(state.registry);
}

#ifdef GDK_WINDOWING_X11
// The toolkit's own connection broke (on the main thread, inside the toolkit): the toolkit
// cannot carry on, so the services end here and the process ends without returning into it.
void on_toolkit_display_gone(Display*, void*) {
  note_display_lost("main");
  int code = g_ended_code.load();
  if (RunState* state = g_running.load()) {
    end_services(*state);
    code = kDisplayLostExitCode;
    if (state->shell)
      if (auto requested = state->shell->exit_code()) code = *requested;
  }
  std::fflush(nullptr);
  _exit(code);
}
#endif

// One of the program's own connections broke (on the thread that used it): the program ends
// through the loop's exit, as after an exit request.
void on_own_display_lost() {
  note_display_lost("backend");
  MainQueue::instance().post([] {
    if (RunState* state = g_running.load(); state && state->shell) state->shell->request_exit(kDisplayLostExitCode);
  });
}

void watch_display() {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  // Ours after the toolkit's, so that it serves every connection of the process.
  platform::x11::install_io_error_handler();
  XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(display), on_toolkit_display_gone, nullptr);
#endif
}

[[noreturn]] void fatal_start(const std::string& detail) {
  std::string text = app::start_failure_text(detail);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(nullptr);
  _exit(101);
}

void on_startup(GApplication* gapp, gpointer data) {
  auto* state = static_cast<RunState*>(data);
  watch_display();
  if (state->context.icon) gtk_window_set_default_icon(state->context.icon);
  state->shell = std::make_unique<GtkShell>(GTK_APPLICATION(gapp), std::move(state->context));
  GtkShell& shell = *state->shell;
  runtime::ServiceRegistry& registry = state->registry;
  shell.set_window_event_handler([&shell, &registry](app::Window& w, const app::WindowEvent& e) {
    return app::handle_window_event(registry.find<app::WindowStateStore>().get(), w, e, shell.events());
  });
  if (state->options.make_commands) shell.set_command_handler(state->options.make_commands(shell, registry));
  app::SetupOptions setup;
  if (state->options.customize_setup) state->options.customize_setup(setup, registry);
  if (auto r = app::setup_app(shell, registry, setup); !r) fatal_start(r.error());
  state->ready = true;
}

void on_activate(GApplication*, gpointer data) {
  auto* state = static_cast<RunState*>(data);
  if (state->ready) app::show_main_window(*state->shell);
}

// URLs handed to this instance, by its own start or by a later one.
void on_open(GApplication*, GFile** files, gint count, gchar*, gpointer data) {
  auto* state = static_cast<RunState*>(data);
  std::vector<std::string> urls;
  for (gint i = 0; i < count; ++i) {
    gchar* uri = g_file_get_uri(files[i]);
    if (uri) urls.emplace_back(uri);
    g_free(uri);
  }
  if (state->ready) state->shell->open_urls(urls);
}

// SIGTERM and SIGINT end the program the way exit_app does (on the main loop).
gboolean on_exit_signal(gpointer data) {
  auto* state = static_cast<RunState*>(data);
  if (state->shell) {
    app::exit_app(*state->shell);
  } else if (GApplication* gapp = g_application_get_default()) {
    g_application_quit(gapp);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int run(RunOptions options) {
  if (!app::process_start_is_set()) app::mark_process_start();
  (void)program_file();  // before an update can replace it
  app::detect_locale();
  if (app::desktop_language() == 1)
    diagnostics::log_perf(fmt::format("[PERF] [1/3] Main Process Started | PID: {} | since the start mark: {}ms", platform::process().pid(),
                                      app::elapsed_millis_since_process_start()));
  else
    diagnostics::log_perf(fmt::format("[PERF] [1/3] 主进程已打开 (Main Process Started) | PID: {} | 启动基准耗时: {}ms",
                                      platform::process().pid(), app::elapsed_millis_since_process_start()));

  auto state = std::make_unique<RunState>();
  state->options = std::move(options);
  g_running.store(state.get());
  platform::x11::set_display_lost_handler(on_own_display_lost);
  bool started = run_on_large_stack([&] {
    if (state->options.assets) state->context.assets = state->options.assets();
    state->context.icon = draw_app_icon();
    state->context.icon_png = app_icon_png(state->context.icon);
  });
  if (!started) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    return 101;
  }

  GtkApplication* gapp = gtk_application_new(platform::kAppIdentifier, G_APPLICATION_HANDLES_OPEN);
  g_signal_connect(gapp, "startup", G_CALLBACK(on_startup), state.get());
  g_signal_connect(gapp, "activate", G_CALLBACK(on_activate), state.get());
  g_signal_connect(gapp, "open", G_CALLBACK(on_open), state.get());
  // Only links of the program's own scheme are handed on (to the running instance, when there is
  // one); other arguments are not the application's to read.
  std::vector<std::string> args{program_file()};
  for (const auto& a : platform::process().arguments())
    if (app::parse_deep_link(a).scheme == app::kDeepLinkScheme) args.push_back(a);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const guint term = g_unix_signal_add(SIGTERM, on_exit_signal, state.get());
  const guint intr = g_unix_signal_add(SIGINT, on_exit_signal, state.get());
  int status = g_application_run(G_APPLICATION(gapp), static_cast<int>(args.size()), argv.data());
  g_source_remove(term);
  g_source_remove(intr);
  // The services end before the shell, the registry and the runtime go.
  end_services(*state);
  std::optional<int> requested = state->shell ? state->shell->exit_code() : std::nullopt;
  if (state->shell && state->shell->restart_requested()) {
    // Give up the single-instance name first, so the new process becomes the primary instance.
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(gapp))) {
      GVariant* released = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                       "ReleaseName", g_variant_new("(s)", platform::kAppIdentifier), nullptr,
                                                       G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      if (released) g_variant_unref(released);
    }
    restart_program();  // returns only when it fails
  }
  if (status != 0 && !state->shell) fatal_start(fmt::format("the application could not be registered (status {})", status));
  platform::x11::set_display_lost_handler(nullptr);
  const int code = requested.value_or(status);
  g_ended_code.store(code);
  g_running.store(nullptr);
  state.reset();
  g_object_unref(gapp);
  return code;
}

}  // namespace danvelo::shell
