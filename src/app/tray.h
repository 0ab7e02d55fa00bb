#pragma once
// The tray icon with its two-item menu, bringing the main window forward, and the change of
// interface language at run time.
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop_shell.h"
#include "base/json.h"
#include "base/result.h"

namespace danvelo::app {

inline constexpr const char* kTrayId = "main-tray";
inline constexpr const char* kTrayOpenItem = "tray-open";
inline constexpr const char* kTrayQuitItem = "tray-quit";
inline constexpr const char* kMainWindowLabel = "main";

// Texts in the current language.
std::string tray_open_text();
std::string tray_quit_text();
std::string tray_tooltip_text();
std::string tray_missing_icon_text();
std::vector<TrayMenuItem> tray_menu_items();

// Creates the tray icon once; the error aborts start-up.
base::Status create_tray(DesktopShell& shell);
// Rebuilds the menu and the tooltip in the current language; success when there is no tray.
base::Status refresh_tray_texts(DesktopShell& shell);
// The body of set_desktop_language: sets the language, then relabels the tray.
// Fails with "ERR_I18N_TRAY_REFRESH_FAILED: {error}"; the language stays changed.
base::Status apply_desktop_language(AppHandle& app, std::string_view lang);

void show_main_window(DesktopShell& shell);
// The session ids of the incoming pairing requests awaiting the user in a pairing status
// (the "pairing-status-changed" payload); anything malformed is left out.
std::vector<std::string> incoming_pairing_requests(const base::json::Value& pairing_status);

// When an incoming pairing request brings the hidden window up: a request not seen before; from a
// host with no standing (no trusted device of that id) at most once a minute per host, so a host
// that asks again and again leaves its later requests in the page's notice area and the tray.
class PairingRaiseRule {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kStrangerInterval{60};
  static constexpr size_t kMaxHostsKept = 64;
  // True when `pairing_status` holds a request that brings the window up at `now`.
  bool should_raise(const base::json::Value& pairing_status, Clock::time_point now);

 private:
  std::set<std::string> seen_;                            // the open requests' session ids
  std::map<std::string, Clock::time_point> stranger_raised_;  // by host (device id, else name)
};
void on_tray_icon_event(DesktopShell& shell, const TrayIconEvent& event);
void on_tray_menu_event(DesktopShell& shell, std::string_view item_id);

}  // namespace danvelo::app
