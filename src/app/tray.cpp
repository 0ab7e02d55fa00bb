#include "app/tray.h"

#include "app/process_entry.h"

namespace danvelo::app {

std::string tray_open_text() { return language_is_english() ? "Open Danvelo" : "打开主界面"; }
std::string tray_quit_text() { return language_is_english() ? "Quit" : "退出"; }
std::string tray_tooltip_text() {
  return language_is_english() ? "Danvelo - Seamless Mouse & Keyboard Sharing" : "Danvelo - 键鼠跨屏协同";
}
std::string tray_missing_icon_text() {
  return language_is_english() ? "Danvelo system tray missing default application icon" : "Danvelo 系统托盘缺少默认应用图标";
}

std::vector<TrayMenuItem> tray_menu_items() {
  return {{kTrayOpenItem, tray_open_text()}, {kTrayQuitItem, tray_quit_text()}};
}

base::Status create_tray(DesktopShell& shell) {
  std::vector<TrayMenuItem> items = tray_menu_items();
  if (!shell.has_default_icon()) return base::fail(tray_missing_icon_text());
  TrayOptions options;
  options.id = kTrayId;
  options.tooltip = tray_tooltip_text();
  options.menu = std::move(items);
  options.menu_on_left_click = false;
  DesktopShell* s = &shell;
  options.on_menu_event = [s](const std::string& id) { on_tray_menu_event(*s, id); };
  options.on_icon_event = [s](const TrayIconEvent& e) { on_tray_icon_event(*s, e); };
  auto tray = shell.create_tray(std::move(options));
  if (!tray) return base::fail(tray.error());
  return {};
}

base::Status refresh_tray_texts(DesktopShell& shell) {
  auto tray = shell.find_tray(kTrayId);
  if (!tray) return {};
  if (auto r = tray->set_menu(tray_menu_items()); !r) return r;
  return tray->set_tooltip(tray_tooltip_text());
}

base::Status apply_desktop_language(AppHandle& app, std::string_view lang) {
  set_desktop_language_flag(language_from_tag(lang));
  DesktopShell* shell = shell_of(app);
  if (!shell) return {};
  if (auto r = refresh_tray_texts(*shell); !r) return base::fail("ERR_I18N_TRAY_REFRESH_FAILED: " + r.error());
  return {};
}

void show_main_window(DesktopShell& shell) {
  auto window = shell.find_window(kMainWindowLabel);
  if (!window) return;
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

std::vector<std::string> incoming_pairing_requests(const base::json::Value& status) {
  std::vector<std::string> out;
  if (!status.is_object()) return out;
  auto sessions = status.find("sessions");
  if (sessions == status.end() || !sessions->is_array()) return out;
  for (const auto& s : *sessions) {
    if (!s.is_object()) continue;
    auto text = [&s](const char* key) -> std::string {
      auto it = s.find(key);
      return it != s.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (text("direction") == "incoming" && text("state") == "awaiting_confirmation" && !text("sessionId").empty())
      out.push_back(text("sessionId"));
  }
  return out;
}

bool PairingRaiseRule::should_raise(const base::json::Value& status, Clock::time_point now) {
  std::set<std::string> trusted;
  if (auto list = status.is_object() ? status.find("trustedDevices") : status.end(); status.is_object() && list != status.end() && list->is_array())
    for (const auto& d : *list)
      if (d.is_object() && d.contains("deviceId") && d["deviceId"].is_string()) trusted.insert(d["deviceId"].get<std::string>());
  const std::vector<std::string> open = incoming_pairing_requests(status);
  std::set<std::string> fresh;
  for (const auto& id : open)
    if (!seen_.contains(id)) fresh.insert(id);
  seen_ = std::set<std::string>(open.begin(), open.end());
  if (fresh.empty()) return false;
  bool raise = false;
  for (const auto& s : status.at("sessions")) {
    if (!s.is_object() || !s.contains("sessionId") || !s["sessionId"].is_string() || !fresh.contains(s["sessionId"].get<std::string>())) continue;
    auto text = [&s](const char* key) { return s.contains(key) && s[key].is_string() ? s[key].get<std::string>() : std::string(); };
    const std::string device = text("remoteDeviceId");
    if (!device.empty() && trusted.contains(device)) {
      raise = true;
      continue;
    }
    const std::string host = device.empty() ? "name:" + text("remoteName") : device;
    auto it = stranger_raised_.find(host);
    if (it != stranger_raised_.end() && now - it->second < kStrangerInterval) continue;
    stranger_raised_[host] = now;
    raise = true;
  }
  // Hosts whose minute has passed are forgotten; the map stays small whatever the LAN sends.
  std::erase_if(stranger_raised_, [&](const auto& kv) { return now - kv.second >= kStrangerInterval; });
  while (stranger_raised_.size() > kMaxHostsKept) stranger_raised_.erase(stranger_raised_.begin());
  return raise;
}

void on_tray_icon_event(DesktopShell& shell, const TrayIconEvent& event) {
  if (event.kind == TrayIconEventKind::Click && event.button == TrayButton::Left && event.state == TrayButtonState::Up)
    show_main_window(shell);
}

void on_tray_menu_event(DesktopShell& shell, std::string_view item_id) {
  if (item_id == kTrayOpenItem) {
    show_main_window(shell);
  } else if (item_id == kTrayQuitItem) {
    exit_app(shell);
  }
}

}  // namespace danvelo::app
