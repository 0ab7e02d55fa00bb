#include "app/runtime_status.h"

#include "base/clock.h"
#include "diagnostics/log.h"
#include "platform/display_session.h"
#include "platform/platform.h"
#include "platform/platform_name.h"

namespace danvelo::app {
namespace json = base::json;

std::string runtime_device_name() {
  auto& env = platform::env();
  if (auto v = env.var("COMPUTERNAME")) return *v;
  if (auto v = env.var("HOSTNAME")) return *v;
  return "This device";
}

namespace {
constexpr const char* kWaylandDetail = "Wayland 会话不支持共享和控制键鼠：请注销，在登录界面选择“GNOME on Xorg”进入 X11 会话";
}  // namespace

RuntimeStatus build_runtime_status() {
  RuntimeStatus s;
  s.device_name = runtime_device_name();
  // The system it runs on; the texts that name a mechanism name the one used here.
  s.platform = platform::kPlatformName;
  s.app_version = diagnostics::kAppVersion;
  s.capture_backend = "XInput2 raw events + device grabs";
  s.injection_backend = "X11 XTest";
  s.capabilities = {
      {"native-runtime", "C++ 原生核心", "available", "IPC 通道工作正常"},
      {"input-injection", "X11 输入注入", "available", "XTest 后端已编译"},
      {"input-capture", "全局输入捕获", "available", "XInput2 原始事件批量采集已可用，设备抓取仅在需要时拦截输入"},
      {"device-identity", "设备身份", "available", "Ed25519 身份由当前用户范围的 XChaCha20-Poly1305 密钥文件保护"},
      {"network-discovery", "局域网设备发现", "available", "匿名 mDNS 公告与持续发现已可用，长期身份仅在配对时交换"},
      {"trusted-pairing", "可信设备配对", "available", "Noise 临时加密通道、身份签名、六位码与双端确认已可用"},
      {"encrypted-input-transport", "加密输入传输", "available", "QUIC 双向认证、可靠控制流、Datagram 和断线释放已可用"},
      {"clipboard-sync", "剪贴板同步", "planned", "文本和图片剪贴板属于后续产品化阶段"},
  };
  s.display_session = platform::wayland_session() ? "wayland" : "x11";
  if (s.display_session == "wayland") {
    for (auto& c : s.capabilities)
      if (c.id == "input-injection" || c.id == "input-capture") {
        c.state = "unsupported";
        c.detail = kWaylandDetail;
      }
  }
  s.native_runtime = true;
  s.is_debug = false;
  return s;
}

json::Value to_json(const RuntimeStatus& s) {
  json::Value caps = json::Value::array();
  for (const auto& c : s.capabilities) caps.push_back({{"id", c.id}, {"label", c.label}, {"state", c.state}, {"detail", c.detail}});
  return json::Value{{"deviceName", s.device_name},
                     {"platform", s.platform},
                     {"appVersion", s.app_version},
                     {"captureBackend", s.capture_backend},
                     {"injectionBackend", s.injection_backend},
                     {"capabilities", caps},
                     {"displaySession", s.display_session},
                     {"nativeRuntime", s.native_runtime},
                     {"isDebug", s.is_debug}};
}

const char* to_string(PermissionState s) {
  switch (s) {
    case PermissionState::NotApplicable: return "not_applicable";
    case PermissionState::NotRequested: return "not_requested";
    case PermissionState::WaitingForUser: return "waiting_for_user";
    case PermissionState::Granted: return "granted";
    case PermissionState::Denied: return "denied";
    case PermissionState::Revoked: return "revoked";
    case PermissionState::RestartRequired: return "restart_required";
  }
  return "not_applicable";
}

bool PermissionStatus::same_as(const PermissionStatus& o) const {
  return supported == o.supported && input_monitoring == o.input_monitoring && post_event == o.post_event &&
         accessibility == o.accessibility && capture_ready == o.capture_ready && injection_ready == o.injection_ready &&
         unsupported_session == o.unsupported_session;
}

json::Value to_json(const PermissionStatus& s) {
  auto entry = [](const PermissionEntry& e) { return json::Value{{"state", to_string(e.state)}, {"detail", e.detail}}; };
  return json::Value{{"supported", s.supported},
                     {"inputMonitoring", entry(s.input_monitoring)},
                     {"postEvent", entry(s.post_event)},
                     {"accessibility", entry(s.accessibility)},
                     {"captureReady", s.capture_ready},
                     {"injectionReady", s.injection_ready},
                     {"unsupportedSession", s.unsupported_session.empty() ? json::Value(nullptr) : json::Value(s.unsupported_session)},
                     {"lastCheckedMillis", s.last_checked_millis}};
}

PermissionStatus PermissionStateStore::refresh() {
  uint64_t now = base::system_clock().unix_millis();
  PermissionStatus fresh;
  bool changed = false;
  {
    auto guard = slot_.lock();
    if (!guard) {
      PermissionEntry denied{PermissionState::Denied, "尚未授权；可打开系统设置手动允许"};
      PermissionStatus s;
      s.supported = false;
      s.input_monitoring = s.post_event = s.accessibility = denied;
      s.capture_ready = s.injection_ready = false;
      s.last_checked_millis = now;
      return s;
    }
    PermissionEntry na{PermissionState::NotApplicable, "当前平台不需要此权限"};
    fresh.supported = false;
    fresh.input_monitoring = fresh.post_event = fresh.accessibility = na;
    fresh.capture_ready = fresh.injection_ready = true;
    if (platform::wayland_session()) {
      PermissionEntry unsupported{PermissionState::NotApplicable, kWaylandDetail};
      fresh.input_monitoring = fresh.post_event = fresh.accessibility = unsupported;
      fresh.capture_ready = fresh.injection_ready = false;
      fresh.unsupported_session = "wayland";
    }
    fresh.last_checked_millis = now;
    auto& stored = **guard;
    changed = !stored || !stored->same_as(fresh);
    stored = fresh;
  }
  if (changed && app_) (void)app_->events().emit("permission-status-changed", to_json(fresh));
  return fresh;
}

std::shared_ptr<PermissionStateStore> init_permission_state(AppHandle* app) {
  auto state = std::make_shared<PermissionStateStore>(app);
  state->refresh();
  return state;
}

PermissionStatus refresh_permission_status(PermissionStateStore& state) { return state.refresh(); }

base::Status require_input_monitoring(PermissionStateStore& state) {
  if (state.refresh().capture_ready) return {};
  return base::fail(kErrPermissionInputMonitoring);
}

}  // namespace danvelo::app
