#include "shell/tray_indicator.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace danvelo::shell {
namespace {

struct ItemData {
  IndicatorTray* tray;
  std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  item->tray->on_item(item->id);
}

}  // namespace

base::Result<std::shared_ptr<IndicatorTray>> IndicatorTray::create(app::TrayOptions options, const std::filesystem::path& icon_file) {
  std::shared_ptr<IndicatorTray> self(new IndicatorTray(std::move(options)));
  std::string icon = icon_file.empty() ? std::string("input-mouse") : icon_file.string();
  self->indicator_ = app_indicator_new(self->options_.id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!self->indicator_) return base::fail("failed to create the tray indicator");
  app_indicator_set_status(self->indicator_, APP_INDICATOR_STATUS_ACTIVE);
  if (auto r = self->set_menu(self->options_.menu); !r) return std::unexpected(r.error());
  if (auto r = self->set_tooltip(self->options_.tooltip); !r) return std::unexpected(r.error());
  return self;
}

IndicatorTray::~IndicatorTray() {
  if (indicator_) g_object_unref(indicator_);
}

base::Status IndicatorTray::set_menu(const std::vector<app::TrayMenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* first = nullptr;
  for (const auto& item : items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_name(entry, item.id.c_str());
    auto* data = new ItemData{this, item.id};
    g_signal_connect_data(entry, "activate", G_CALLBACK(on_activate), data,
                          [](gpointer p, GClosure*) { delete static_cast<ItemData*>(p); }, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    if (!first) first = entry;
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  if (first) app_indicator_set_secondary_activate_target(indicator_, first);
  return {};
}

base::Status IndicatorTray::set_tooltip(const std::string& text) {
  // Indicator hosts show the title as the icon's tooltip.
  app_indicator_set_title(indicator_, text.c_str());
  return {};
}

void IndicatorTray::on_item(const std::string& id) {
  if (options_.on_menu_event) options_.on_menu_event(id);
}

}  // namespace danvelo::shell
