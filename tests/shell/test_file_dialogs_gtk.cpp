// The GTK file dialogs on a private Xvfb: asked from a worker thread, shown on the main thread,
// answered there; the answer travels back to the worker.
#include "shell/file_dialogs_gtk.h"

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/xvfb_server.h"

namespace danvelo::shell {
namespace {

struct Answerer {
  GtkResponseType response;
  std::string title;  // of the dialog that was answered
  bool done = false;  // set by the test once the answer arrived
};

// Answers every visible file-chooser window until the test has its answer (a save dialog may
// first check the name in the background and take a later response).
gboolean answer_dialog(gpointer data) {
  auto* a = static_cast<Answerer*>(data);
  if (a->done) return G_SOURCE_REMOVE;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    if (!GTK_IS_FILE_CHOOSER_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
    a->title = gtk_window_get_title(GTK_WINDOW(w->data));
    gtk_dialog_response(GTK_DIALOG(w->data), a->response);
    break;
  }
  g_list_free(windows);
  return G_SOURCE_CONTINUE;
}

template <class T>
T wait_on_main_loop(std::future<T>& f) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready && std::chrono::steady_clock::now() < deadline)
    g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(0)), std::future_status::ready) << "no answer within 30 s";
  return f.get();
}

TEST(GtkFileDialogs, AnsweredOnTheMainThreadForAWorker) {
  auto server = testing::XvfbServer::start(620, 629, "1024x768x24");
  if (!server) GTEST_SKIP() << "no Xvfb";
  ::setenv("DISPLAY", server->name().c_str(), 1);
  ::setenv("GTK_USE_PORTAL", "0", 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  auto dialogs = make_gtk_file_dialogs();

  Answerer cancel{GTK_RESPONSE_CANCEL, {}};
  g_timeout_add(20, answer_dialog, &cancel);
  auto cancelled = std::async(std::launch::async, [&] { return dialogs->open_files("Select files to upload and share"); });
  EXPECT_EQ(wait_on_main_loop(cancelled), std::nullopt);
  cancel.done = true;
  EXPECT_EQ(cancel.title, "Select files to upload and share");

  Answerer accept{GTK_RESPONSE_ACCEPT, {}};
  g_timeout_add(20, answer_dialog, &accept);
  auto saved = std::async(std::launch::async, [&] { return dialogs->save_file("另存为", "danvelo-suggested-7f3a.txt"); });
  auto path = wait_on_main_loop(saved);
  accept.done = true;
  EXPECT_EQ(accept.title, "另存为");
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(path->ends_with("/danvelo-suggested-7f3a.txt")) << *path;
}

}  // namespace
}  // namespace danvelo::shell
