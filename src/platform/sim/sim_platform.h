#pragma once
// In-memory backends for tests: a scripted environment, process and folders.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace danvelo::platform::sim {

class SimEnvironment final : public Environment {
 public:
  std::optional<std::string> var(std::string_view name) const override;
  void set(const std::string& name, std::string value);  // stored bytes may be invalid UTF-8
  void unset(const std::string& name);
  void clear();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> vars_;
};

class SimProcess final : public Process {
 public:
  uint32_t pid() const override { return pid_; }
  std::optional<std::string> executable_path() const override { return exe_; }
  bool is_elevated() const override { return elevated_; }
  bool relaunch_elevated(const std::string& executable, const std::vector<std::string>& args) override;
  std::vector<std::string> arguments() const override { return args_; }
  bool has_stdout() const override { return has_stdout_; }
  void write_stdout(const std::string& text) override;

  // Windows command-line quoting: each argument arrives whole in the new process.
  static std::string quote_command_line(const std::vector<std::string>& args);

  uint32_t pid_ = 4242;
  std::optional<std::string> exe_ = "/opt/danvelo/danvelo";
  bool elevated_ = true;
  bool accept_relaunch_ = true;
  bool has_stdout_ = true;
  std::vector<std::string> args_;

  std::mutex mutex_;
  std::string stdout_text_;
  std::vector<std::string> relaunches_;  // joined parameter strings
};

class SimFolders final : public Folders {
 public:
  base::Result<std::filesystem::path> roaming_app_data() const override;
  base::Status open_in_file_manager(const std::filesystem::path& folder) override;
  base::Status show_in_file_manager(const std::filesystem::path& item) override;

  std::optional<std::filesystem::path> roaming_;
  std::optional<std::string> open_error_;
  std::mutex mutex_;
  std::vector<std::filesystem::path> opened_;
  std::vector<std::filesystem::path> shown_;
};

// Installs fresh sim backends and returns them.
struct SimPlatform {
  std::shared_ptr<SimEnvironment> env;
  std::shared_ptr<SimProcess> process;
  std::shared_ptr<SimFolders> folders;
};
SimPlatform install_sim_platform();

}  // namespace danvelo::platform::sim
