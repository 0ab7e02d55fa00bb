#include "platform/linux/linux_platform.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/unicode.h"
#include "platform/linux/file_manager_dbus.h"

extern char** environ;

namespace danvelo::platform {
namespace {

std::optional<std::string> raw_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  std::string s(v);
  if (!base::is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::optional<std::string> host_name() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == 0) return std::nullopt;
  std::string s(buf);
  if (!base::is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::optional<std::string> xdg_data_home() {
  if (auto v = raw_env("XDG_DATA_HOME"); v && !v->empty() && (*v)[0] == '/') return v;
  if (auto home = raw_env("HOME"); home && !home->empty()) return *home + "/.local/share";
  return std::nullopt;
}

class LinuxEnvironment final : public Environment {
 public:
  std::optional<std::string> var(std::string_view name) const override {
    if (auto v = raw_env(name)) return v;
    // Windows always defines these; here they stand for their Linux equivalents.
    if (name == "COMPUTERNAME") return host_name();
    if (name == "APPDATA") return xdg_data_home();
    if (name == "USERPROFILE") return raw_env("HOME");
    return std::nullopt;
  }
};

class LinuxProcess final : public Process {
 public:
  uint32_t pid() const override { return static_cast<uint32_t>(::getpid()); }
  std::optional<std::string> executable_path() const override {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p.string();
  }
  // The X11 backends need no administrator rights.
  bool is_elevated() const override { return true; }
  bool relaunch_elevated(const std::string&, const std::vector<std::string>&) override { return false; }
  std::vector<std::string> arguments() const override {
    std::vector<std::string> out;
    auto text = std::ifstream("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    bool first = true;
    while (std::getline(text, arg, '\0')) {
      if (first) {
        first = false;
        continue;
      }
      out.push_back(arg);
    }
    return out;
  }
  bool has_stdout() const override {
    struct stat st;
    return ::fstat(STDOUT_FILENO, &st) == 0;
  }
  void write_stdout(const std::string& text) override {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
};

class LinuxFolders final : public Folders {
 public:
  base::Result<std::filesystem::path> roaming_app_data() const override {
    auto d = xdg_data_home();
    if (!d) return base::fail("ERR_APP_DATA_DIR: neither XDG_DATA_HOME nor HOME is set");
    return std::filesystem::path(*d);
  }

  // Started by absolute path with the folder as its one argument; never through a shell.
  base::Status open_in_file_manager(const std::filesystem::path& folder) override {
    static const char* const kOpeners[] = {"/usr/bin/xdg-open", "/usr/bin/gio"};
    const char* opener = nullptr;
    for (const char* p : kOpeners)
      if (::access(p, X_OK) == 0) {
        opener = p;
        break;
      }
    if (!opener) return base::fail(base::os_error_text("No such file or directory", ENOENT));
    std::string program = opener;
    std::string open_word = "open";
    std::string target = folder.string();
    std::vector<char*> argv;
    argv.push_back(program.data());
    if (program.ends_with("/gio")) argv.push_back(open_word.data());
    argv.push_back(target.data());
    argv.push_back(nullptr);
    pid_t child;
    int rc = posix_spawn(&child, opener, nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return base::fail(base::errno_text(rc));
    // Reaped in the background so no zombie stays behind.
    std::thread([child] {
      int status;
      ::waitpid(child, &status, 0);
    }).detach();
    return {};
  }

  // The file manager's own "show items" request, which selects the item and never opens it;
  // the folder that holds it when no file manager takes the request.
  base::Status show_in_file_manager(const std::filesystem::path& item) override {
    switch (show_items_over_dbus(item)) {
      case ShowItemsOutcome::kShown:
      case ShowItemsOutcome::kNoAnswer:  // sent; a second window from the fallback would double it
        return {};
      case ShowItemsOutcome::kNoManager:
        break;
    }
    return open_in_file_manager(item.parent_path());
  }
};

}  // namespace

Platform linux_platform() {
  return Platform{std::make_shared<LinuxEnvironment>(), std::make_shared<LinuxProcess>(), std::make_shared<LinuxFolders>()};
}

}  // namespace danvelo::platform
