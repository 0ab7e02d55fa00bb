#include "commands/catalogue.h"

namespace danvelo::commands {

void Catalogue::add(CommandRow row) {
  if (row.name.empty() || (row.async ? !row.run_async : !row.run)) {
    problems_.push_back(fmt::format("incomplete row `{}`", row.name));
    return;
  }
  std::string name = row.name;
  if (!rows_.try_emplace(name, std::move(row)).second) problems_.push_back(fmt::format("repeated command `{}`", name));
}

const CommandRow* Catalogue::find(std::string_view name) const {
  auto it = rows_.find(name);
  return it == rows_.end() ? nullptr : &it->second;
}

std::vector<std::string> Catalogue::names() const {
  std::vector<std::string> out;
  out.reserve(rows_.size());
  for (const auto& [name, row] : rows_) out.push_back(name);
  return out;
}

std::string internal_failure_text(std::string_view command, std::string_view what) {
  return fmt::format("ERR_COMMAND_FAILED: command {} failed: {}", command, what);
}

}  // namespace danvelo::commands
