#include "platform/platform.h"

#include <mutex>

#include "platform/linux/linux_platform.h"

namespace danvelo::platform {
namespace {
std::mutex g_mutex;
Platform& slot() {
  static Platform p = linux_platform();
  return p;
}
}  // namespace

const Platform& current() {
  std::lock_guard lock(g_mutex);
  return slot();
}

void install(Platform p) {
  std::lock_guard lock(g_mutex);
  Platform& s = slot();
  if (p.env) s.env = std::move(p.env);
  if (p.process) s.process = std::move(p.process);
  if (p.folders) s.folders = std::move(p.folders);
}

void reset() {
  std::lock_guard lock(g_mutex);
  slot() = linux_platform();
}

base::Result<std::filesystem::path> app_data_dir(const Folders& folders) {
  auto roaming = folders.roaming_app_data();
  if (!roaming) return std::unexpected(roaming.error());
  return *roaming / kAppIdentifier;
}

}  // namespace danvelo::platform
