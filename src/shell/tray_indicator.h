#pragma once
// The tray icon as a StatusNotifier indicator (AppIndicator). Indicators report no left click:
// the menu opens on the icon, and the indicator's secondary activation (middle click) runs
// the menu's first item, which brings the main window forward.
#include <filesystem>
#include <memory>

#include "app/desktop_shell.h"

typedef struct _AppIndicator AppIndicator;

namespace danvelo::shell {

class IndicatorTray final : public app::Tray {
 public:
  // `icon_file`: a PNG of the application icon; empty for the theme's generic icon.
  static base::Result<std::shared_ptr<IndicatorTray>> create(app::TrayOptions options, const std::filesystem::path& icon_file);
  ~IndicatorTray() override;

  base::Status set_menu(const std::vector<app::TrayMenuItem>& items) override;
  base::Status set_tooltip(const std::string& text) override;

  void on_item(const std::string& id);

 private:
  explicit IndicatorTray(app::TrayOptions options) : options_(std::move(options)) {}
  app::TrayOptions options_;
  AppIndicator* indicator_ = nullptr;
};

}  // namespace danvelo::shell
