#include "shell/self_exe.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "diagnostics/log.h"

namespace danvelo::shell {

const std::string& program_file() {
  static const std::string path = [] {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
  }();
  return path;
}

void restart_program() {
  const std::string& path = program_file();
  if (path.empty()) return;
  diagnostics::log_line("app", fmt::format("event=restart_after_update path={}", path));
  std::fflush(nullptr);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  execv(path.c_str(), argv);
  diagnostics::log_line("app", fmt::format("event=restart_failed error={}", std::strerror(errno)));
}

}  // namespace danvelo::shell
