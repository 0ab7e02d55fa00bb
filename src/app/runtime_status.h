#pragma once
// What the running program is and can do here, and the permissions capture and injection need.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "base/json.h"
#include "base/poisonable_mutex.h"
#include "base/result.h"

namespace danvelo::app {

struct RuntimeCapability {
  std::string id, label, state, detail;
};

struct RuntimeStatus {
  std::string device_name;
  std::string platform;
  std::string app_version;
  std::string capture_backend;
  std::string injection_backend;
  std::vector<RuntimeCapability> capabilities;
  std::string display_session;  // "x11" or "wayland" (capture and injection not supported)
  bool native_runtime = true;
  bool is_debug = false;
};

RuntimeStatus build_runtime_status();
// COMPUTERNAME, else HOSTNAME, else "This device".
std::string runtime_device_name();
base::json::Value to_json(const RuntimeStatus& s);

enum class PermissionState : uint8_t { NotApplicable, NotRequested, WaitingForUser, Granted, Denied, Revoked, RestartRequired };
const char* to_string(PermissionState s);

struct PermissionEntry {
  PermissionState state = PermissionState::NotApplicable;
  std::string detail;
  bool operator==(const PermissionEntry&) const = default;
};

struct PermissionStatus {
  bool supported = false;
  PermissionEntry input_monitoring, post_event, accessibility;
  bool capture_ready = true;
  bool injection_ready = true;
  // "wayland" when the session cannot capture or inject at all; empty otherwise.
  std::string unsupported_session;
  uint64_t last_checked_millis = 0;
  // Equal apart from the time of the check.
  bool same_as(const PermissionStatus& o) const;
};

base::json::Value to_json(const PermissionStatus& s);

// The managed state "permissions": the last snapshot and the application handle.
class PermissionStateStore {
 public:
  explicit PermissionStateStore(AppHandle* app) : app_(app) {}
  PermissionStatus refresh();
  base::PoisonableMutex<std::optional<PermissionStatus>>& slot_for_test() { return slot_; }

 private:
  AppHandle* app_;
  base::PoisonableMutex<std::optional<PermissionStatus>> slot_;
};

std::shared_ptr<PermissionStateStore> init_permission_state(AppHandle* app);
PermissionStatus refresh_permission_status(PermissionStateStore& state);
base::Status require_input_monitoring(PermissionStateStore& state);

inline constexpr const char* kErrPermissionInputMonitoring = "ERR_PERMISSION_INPUT_MONITORING";

}  // namespace danvelo::app
