#include "platform/file_dialogs.h"

#include <mutex>

namespace danvelo::platform {
namespace {

class NoDialogs final : public FileDialogs {
 public:
  std::optional<std::vector<std::string>> open_files(const std::string&) override { return std::nullopt; }
  std::optional<std::string> pick_folder(const std::string&) override { return std::nullopt; }
  std::optional<std::string> save_file(const std::string&, const std::string&) override { return std::nullopt; }
};

std::mutex g_mutex;
std::shared_ptr<FileDialogs>& slot() {
  static std::shared_ptr<FileDialogs> dialogs = std::make_shared<NoDialogs>();
  return dialogs;
}

}  // namespace

std::shared_ptr<FileDialogs> file_dialogs() {
  std::lock_guard lock(g_mutex);
  return slot();
}

void install_file_dialogs(std::shared_ptr<FileDialogs> dialogs) {
  std::lock_guard lock(g_mutex);
  slot() = dialogs ? std::move(dialogs) : std::make_shared<NoDialogs>();
}

}  // namespace danvelo::platform
