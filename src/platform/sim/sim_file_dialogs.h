#pragma once
// Scripted file dialogs for tests: each kind answers from its own queue of scripted answers
// (an empty queue cancels) and every request is recorded.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_dialogs.h"

namespace danvelo::platform::sim {

enum class DialogKind { OpenFiles, PickFolder, SaveFile };

struct DialogRequest {
  DialogKind kind;
  std::string title;
  std::string suggested_name;  // save dialogs only
};

class SimFileDialogs final : public FileDialogs {
 public:
  std::optional<std::vector<std::string>> open_files(const std::string& title) override;
  std::optional<std::string> pick_folder(const std::string& title) override;
  std::optional<std::string> save_file(const std::string& title, const std::string& suggested_name) override;

  // The next answer of that kind; nullopt scripts a cancel. Folder and save dialogs take the
  // first path of a scripted list.
  void script(DialogKind kind, std::optional<std::vector<std::string>> answer);
  std::vector<DialogRequest> requests() const;
  void clear();

 private:
  std::optional<std::vector<std::string>> next(DialogKind kind, const std::string& title, const std::string& suggested);

  struct Scripted {
    bool chosen = false;
    std::vector<std::string> paths;
  };
  mutable std::mutex mutex_;
  std::deque<Scripted> queues_[3];
  std::vector<DialogRequest> requests_;
};

std::string_view dialog_kind_name(DialogKind kind);
std::optional<DialogKind> dialog_kind_from_name(std::string_view name);

// Installs fresh scripted dialogs and returns them.
std::shared_ptr<SimFileDialogs> install_sim_file_dialogs();

}  // namespace danvelo::platform::sim
