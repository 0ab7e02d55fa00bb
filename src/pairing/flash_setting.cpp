#include "pairing/flash_setting.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "diagnostics/log.h"
#include "platform/files.h"

namespace danvelo::pairing {
namespace {
std::atomic<bool> g_disallow{true};
std::mutex g_path_mutex;
std::optional<std::filesystem::path> g_path;
}  // namespace

void restore_disallow_flash(const std::filesystem::path& app_data_dir) {
  auto path = app_data_dir / kDisallowFlashFile;
  platform::remove_write_leftovers(path);
  if (auto stored = platform::read_bool_file(path)) {
    g_disallow.store(*stored);
    diagnostics::log_text("flash_config", std::string("restored disallow_flash state from disk: ") + (*stored ? "true" : "false"));
  }
  std::lock_guard lock(g_path_mutex);
  if (!g_path) g_path = path;
}

base::Status set_disallow_flash_flag(bool disallowed) {
  std::filesystem::path path;
  {
    std::lock_guard lock(g_path_mutex);
    if (g_path) path = *g_path;
  }
  const char* value = disallowed ? "true" : "false";
  // Forbidding is the safe side: it holds at once, also when it cannot be stored.
  auto stored = platform::store_switch(path, disallowed, true, [&] {
    g_disallow.store(disallowed);
    diagnostics::log_text("flash_config", std::string("disallow_flash set to: ") + value);
  });
  if (!stored) diagnostics::log_text("flash_config", std::string("disallow_flash ") + value + " not saved: " + stored.error());
  return stored;
}

bool disallow_flash() { return g_disallow.load(); }

void reset_flash_setting_for_test() {
  g_disallow.store(true);
  std::lock_guard lock(g_path_mutex);
  g_path.reset();
}

}  // namespace danvelo::pairing
