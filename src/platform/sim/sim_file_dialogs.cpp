#include "platform/sim/sim_file_dialogs.h"

namespace danvelo::platform::sim {

std::optional<std::vector<std::string>> SimFileDialogs::next(DialogKind kind, const std::string& title, const std::string& suggested) {
  std::lock_guard lock(mutex_);
  requests_.push_back(DialogRequest{kind, title, suggested});
  auto& queue = queues_[static_cast<size_t>(kind)];
  if (queue.empty()) return std::nullopt;
  Scripted answer = std::move(queue.front());
  queue.pop_front();
  if (!answer.chosen) return std::nullopt;
  return std::move(answer.paths);
}

std::optional<std::vector<std::string>> SimFileDialogs::open_files(const std::string& title) { return next(DialogKind::OpenFiles, title, {}); }

std::optional<std::string> SimFileDialogs::pick_folder(const std::string& title) {
  auto answer = next(DialogKind::PickFolder, title, {});
  if (!answer || answer->empty()) return std::nullopt;
  return answer->front();
}

std::optional<std::string> SimFileDialogs::save_file(const std::string& title, const std::string& suggested_name) {
  auto answer = next(DialogKind::SaveFile, title, suggested_name);
  if (!answer || answer->empty()) return std::nullopt;
  return answer->front();
}

void SimFileDialogs::script(DialogKind kind, std::optional<std::vector<std::string>> answer) {
  std::lock_guard lock(mutex_);
  Scripted scripted;
  if (answer) {
    scripted.chosen = true;
    scripted.paths = std::move(*answer);
  }
  queues_[static_cast<size_t>(kind)].push_back(std::move(scripted));
}

std::vector<DialogRequest> SimFileDialogs::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void SimFileDialogs::clear() {
  std::lock_guard lock(mutex_);
  for (auto& q : queues_) q.clear();
  requests_.clear();
}

std::string_view dialog_kind_name(DialogKind kind) {
  switch (kind) {
    case DialogKind::OpenFiles:
      return "open_files";
    case DialogKind::PickFolder:
      return "pick_folder";
    case DialogKind::SaveFile:
      return "save_file";
  }
  return "open_files";
}

std::optional<DialogKind> dialog_kind_from_name(std::string_view name) {
  for (auto kind : {DialogKind::OpenFiles, DialogKind::PickFolder, DialogKind::SaveFile})
    if (dialog_kind_name(kind) == name) return kind;
  return std::nullopt;
}

std::shared_ptr<SimFileDialogs> install_sim_file_dialogs() {
  auto dialogs = std::make_shared<SimFileDialogs>();
  install_file_dialogs(dialogs);
  return dialogs;
}

}  // namespace danvelo::platform::sim
