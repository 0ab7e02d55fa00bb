// Files dragged from another program onto the main window, on a private Xvfb: a GTK drag source
// offering a text/uri-list (as a file manager does) is driven with XTest onto a web window. The
// shell hands the page the local regular files among the URIs; what the page's own drop event
// saw is printed beside it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "platform/xvfb_server.h"
#include "shell/web_window.h"
#include "support/temp_dir.h"
// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace danvelo::shell {
namespace {
namespace json = base::json;
using namespace std::chrono_literals;

constexpr const char* kPage = R"(<!doctype html><html><head><style>html,body{height:100%;margin:0}</style></head>
<body><script src="./drop.js"></script></body></html>)";
// Reports the shell's events and the page's own view of the drop through the bridge.
constexpr const char* kScript = R"(
const post = (cmd, args) => window.webkit.messageHandlers.danvelo.postMessage(JSON.stringify({ id: 1, cmd, args }));
window.__danveloBridge = { settle() {}, event(name, payload) { post('event', { name, payload: JSON.parse(payload) }); } };
addEventListener('dragover', (e) => e.preventDefault());
addEventListener('drop', (e) => {
  e.preventDefault();
  post('page_drop', { types: [...e.dataTransfer.types], uriList: e.dataTransfer.getData('text/uri-list') });
});
post('ready', {});
)";

struct Seen {
  std::mutex mutex;
  std::vector<std::pair<std::string, json::Value>> calls;
  bool has(std::string_view name) {
    std::lock_guard lock(mutex);
    for (auto& c : calls)
      if (c.first == name) return true;
    return false;
  }
  json::Value args_of(std::string_view name) {
    std::lock_guard lock(mutex);
    for (auto& c : calls)
      if (c.first == name) return c.second;
    return {};
  }
};

bool iterate_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

struct Point {
  int x = 0, y = 0;
};

Point centre_of(GtkWidget* widget) {
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  if (gtk_widget_get_has_window(widget)) return {x + a.width / 2, y + a.height / 2};
  return {x + a.x + a.width / 2, y + a.y + a.height / 2};
}

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer uris) {
  gtk_selection_data_set_uris(data, static_cast<gchar**>(uris));
}

// Presses on `from`, moves in small steps to `to` and releases there, as a user's drag.
void drag_with_xtest(const std::string& display, Point from, Point to) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return;
  auto move = [&](int x, int y) {
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XFlush(d);
    std::this_thread::sleep_for(15ms);
  };
  move(from.x, from.y);
  std::this_thread::sleep_for(100ms);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XFlush(d);
  std::this_thread::sleep_for(50ms);
  constexpr int kSteps = 40;
  for (int i = 1; i <= kSteps; ++i) move(from.x + (to.x - from.x) * i / kSteps, from.y + (to.y - from.y) * i / kSteps);
  for (int i = 0; i < 10; ++i) move(to.x + (i % 2), to.y);  // the drop target answers the positions
  std::this_thread::sleep_for(200ms);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XFlush(d);
  XCloseDisplay(d);
}

std::string file_uri(const std::filesystem::path& p) {
  gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

TEST(FileDrop, DroppedFilesReachThePageAsLocalPaths) {
  auto server = danvelo::testing::XvfbServer::start(630, 639, "1280x800x24");
  if (!server) GTEST_SKIP() << "no Xvfb";
  ::setenv("DISPLAY", server->name().c_str(), 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(gdk_x11_get_default_xdisplay(), &event_base, &error_base, &major, &minor)) GTEST_SKIP() << "no XTest";

  danvelo::testing::TempDir dir;
  auto wanted = dir.path() / "drop me 100%.txt";
  std::ofstream(wanted) << "dropped";
  std::filesystem::create_directory(dir.path() / "a folder");
  std::vector<std::string> uris = {file_uri(wanted), file_uri(dir.path() / "a folder"), file_uri(dir.path() / "gone.txt"),
                                   "http://127.0.0.1/elsewhere.txt"};
  std::vector<gchar*> uri_ptrs;
  for (auto& u : uris) uri_ptrs.push_back(u.data());
  uri_ptrs.push_back(nullptr);

  // The web window with a page of its own.
  GtkApplication* gapp = gtk_application_new("org.danvelo.droptest", G_APPLICATION_NON_UNIQUE);
  ASSERT_TRUE(g_application_register(G_APPLICATION(gapp), nullptr, nullptr));
  auto seen = std::make_shared<Seen>();
  WebWindowHooks hooks;
  hooks.new_context = [] {
    return app_web_context([](std::string_view path) -> std::optional<Asset> {
      if (path == "/index.html") return Asset{kPage, "text/html", {}};
      if (path == "/drop.js") return Asset{kScript, "text/javascript", {}};
      return std::nullopt;
    });
  };
  hooks.commands = [seen](CommandCall call, CommandReply reply) {
    {
      std::lock_guard lock(seen->mutex);
      seen->calls.emplace_back(call.name, call.args);
    }
    reply(json::Value());
  };
  app::WindowOptions options;
  options.label = "main";
  options.page = "index.html";
  options.title = "drop target";
  options.width = 600;
  options.height = 500;
  options.min_width = 100;
  options.min_height = 100;
  options.resizable = true;
  auto window = WebWindow::create(gapp, options, std::move(hooks));
  ASSERT_TRUE(window) << window.error();
  ASSERT_TRUE(iterate_until([&] { return seen->has("ready"); }, 60s)) << "the page did not load";

  // The drag source, beside the web window.
  GtkWidget* source_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_move(GTK_WINDOW(source_window), 800, 100);
  GtkWidget* source = gtk_event_box_new();
  gtk_widget_set_size_request(source, 200, 150);
  gtk_container_add(GTK_CONTAINER(source_window), source);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(source, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(source, "drag-data-get", G_CALLBACK(on_drag_data_get), uri_ptrs.data());
  gtk_widget_show_all(source_window);
  iterate_until([] { return false; }, 300ms);

  Point from = centre_of(source);
  Point to = centre_of(GTK_WIDGET((*window)->web_view()));
  std::thread driver(drag_with_xtest, server->name(), from, to);
  bool delivered = iterate_until([&] { return seen->has("event") && seen->has("page_drop"); }, 30s);
  driver.join();
  iterate_until([] { return false; }, 200ms);

  std::cout << "the page's own drop event saw: " << json::dump_compact(seen->args_of("page_drop")) << "\n";
  ASSERT_TRUE(seen->has("event")) << "no drop event from the shell (page drop seen: " << seen->has("page_drop") << ")";
  (void)delivered;
  json::Value event = seen->args_of("event");
  EXPECT_EQ(event.value("name", ""), kFilesDroppedEvent);
  EXPECT_EQ(event["payload"], json::Value({{"paths", json::Value::array({wanted.string()})}}));

  // A drop of a folder only still tells the page, with no paths, so it can say why.
  {
    std::lock_guard lock(seen->mutex);
    seen->calls.clear();
  }
  uri_ptrs[0] = uris[1].data();
  uri_ptrs[1] = nullptr;
  std::thread again(drag_with_xtest, server->name(), from, to);
  iterate_until([&] { return seen->has("event"); }, 30s);
  again.join();
  ASSERT_TRUE(seen->has("event")) << "no drop event for a folder-only drop";
  EXPECT_EQ(seen->args_of("event")["payload"], json::Value({{"paths", json::Value::array()}}));

  (*window)->destroy();
  gtk_widget_destroy(source_window);
  g_object_unref(gapp);
}

}  // namespace
}  // namespace danvelo::shell
