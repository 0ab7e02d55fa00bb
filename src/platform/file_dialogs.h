#pragma once
// Native file dialogs: open several files, pick a folder, save under a suggested name. Each
// call is modal and returns when the user closes the dialog; cancelling gives nullopt.
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace danvelo::platform {

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // The chosen files in the dialog's order.
  virtual std::optional<std::vector<std::string>> open_files(const std::string& title) = 0;
  virtual std::optional<std::string> pick_folder(const std::string& title) = 0;
  // Asks before replacing an existing file.
  virtual std::optional<std::string> save_file(const std::string& title, const std::string& suggested_name) = 0;
};

// The installed dialogs; until one is installed every dialog counts as cancelled.
std::shared_ptr<FileDialogs> file_dialogs();
void install_file_dialogs(std::shared_ptr<FileDialogs> dialogs);

}  // namespace danvelo::platform
