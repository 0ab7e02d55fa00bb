#include "shell/file_dialogs_gtk.h"

#include <gtk/gtk.h>

#include <functional>
#include <future>

#include "base/thread.h"
#include "shell/main_queue.h"

namespace danvelo::shell {
namespace {

using Chosen = std::optional<std::vector<std::string>>;

struct ChooserRequest {
  GtkFileChooserAction action;
  std::string title;
  bool multiple = false;
  std::optional<std::string> suggested_name;
};

// Main thread only. No owner window, no filter, no starting folder.
Chosen run_chooser(const ChooserRequest& request) {
  GtkFileChooserNative* native = gtk_file_chooser_native_new(request.title.c_str(), nullptr, request.action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (request.multiple) gtk_file_chooser_set_select_multiple(chooser, TRUE);
  if (request.action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (request.suggested_name) gtk_file_chooser_set_current_name(chooser, request.suggested_name->c_str());
  }
  Chosen out;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(native)) == GTK_RESPONSE_ACCEPT) {
    out.emplace();
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* item = files; item; item = item->next) {
      if (item->data) out->emplace_back(static_cast<const char*>(item->data));
      g_free(item->data);
    }
    g_slist_free(files);
  }
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(native));
  g_object_unref(native);
  return out;
}

// On the main thread at once; from elsewhere through the main queue, waiting for the answer.
Chosen on_main_thread(ChooserRequest request) {
  if (base::is_main_thread()) return run_chooser(request);
  auto answer = std::make_shared<std::promise<Chosen>>();
  auto future = answer->get_future();
  MainQueue::instance().post([answer, request = std::move(request)] { answer->set_value(run_chooser(request)); });
  return future.get();
}

std::optional<std::string> first(Chosen chosen) {
  if (!chosen || chosen->empty()) return std::nullopt;
  return std::move(chosen->front());
}

class GtkFileDialogs final : public platform::FileDialogs {
 public:
  Chosen open_files(const std::string& title) override {
    return on_main_thread(ChooserRequest{GTK_FILE_CHOOSER_ACTION_OPEN, title, true, std::nullopt});
  }
  std::optional<std::string> pick_folder(const std::string& title) override {
    return first(on_main_thread(ChooserRequest{GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, false, std::nullopt}));
  }
  std::optional<std::string> save_file(const std::string& title, const std::string& suggested_name) override {
    return first(on_main_thread(ChooserRequest{GTK_FILE_CHOOSER_ACTION_SAVE, title, false, suggested_name}));
  }
};

}  // namespace

std::shared_ptr<platform::FileDialogs> make_gtk_file_dialogs() { return std::make_shared<GtkFileDialogs>(); }

}  // namespace danvelo::shell
