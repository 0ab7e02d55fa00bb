#include "platform/sim/sim_platform.h"

#include "base/unicode.h"

namespace danvelo::platform::sim {

std::optional<std::string> SimEnvironment::var(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = vars_.find(name);
  if (it == vars_.end() || !base::is_valid_utf8(it->second)) return std::nullopt;
  return it->second;
}

void SimEnvironment::set(const std::string& name, std::string value) {
  std::lock_guard lock(mutex_);
  vars_[name] = std::move(value);
}

void SimEnvironment::unset(const std::string& name) {
  std::lock_guard lock(mutex_);
  vars_.erase(name);
}

void SimEnvironment::clear() {
  std::lock_guard lock(mutex_);
  vars_.clear();
}

std::string SimProcess::quote_command_line(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    const std::string& a = args[i];
    if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string::npos) {
      out += a;
      continue;
    }
    out += '"';
    size_t backslashes = 0;
    for (char c : a) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') out.append(backslashes * 2 + 1, '\\');
      else out.append(backslashes, '\\');
      backslashes = 0;
      out += c;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
  }
  return out;
}

bool SimProcess::relaunch_elevated(const std::string&, const std::vector<std::string>& args) {
  std::lock_guard lock(mutex_);
  relaunches_.push_back(quote_command_line(args));
  return accept_relaunch_;
}

void SimProcess::write_stdout(const std::string& text) {
  std::lock_guard lock(mutex_);
  stdout_text_ += text;
}

base::Result<std::filesystem::path> SimFolders::roaming_app_data() const {
  if (!roaming_) return base::fail("ERR_APP_DATA_DIR: no roaming folder");
  return *roaming_;
}

base::Status SimFolders::open_in_file_manager(const std::filesystem::path& folder) {
  std::lock_guard lock(mutex_);
  if (open_error_) return base::fail(*open_error_);
  opened_.push_back(folder);
  return {};
}

base::Status SimFolders::show_in_file_manager(const std::filesystem::path& item) {
  std::lock_guard lock(mutex_);
  if (open_error_) return base::fail(*open_error_);
  shown_.push_back(item);
  return {};
}

SimPlatform install_sim_platform() {
  SimPlatform s{std::make_shared<SimEnvironment>(), std::make_shared<SimProcess>(), std::make_shared<SimFolders>()};
  install(Platform{s.env, s.process, s.folders});
  return s;
}

}  // namespace danvelo::platform::sim
