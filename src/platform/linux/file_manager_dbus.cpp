#include "platform/linux/file_manager_dbus.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace danvelo::platform {
namespace {
constexpr int kCallTimeoutMs = 3000;

// A session bus that is already running; without one GIO would try to launch a bus daemon.
bool session_bus_present() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st;
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}
}  // namespace

ShowItemsOutcome show_items_over_dbus(const std::filesystem::path& item) {
  if (!session_bus_present()) return ShowItemsOutcome::kNoManager;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return ShowItemsOutcome::kNoManager;
  }
  gchar* uri = g_filename_to_uri(item.c_str(), nullptr, &error);
  if (!uri) {
    g_clear_error(&error);
    g_object_unref(bus);
    return ShowItemsOutcome::kNoManager;
  }
  const gchar* uris[] = {uri, nullptr};
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  g_free(uri);
  ShowItemsOutcome outcome = ShowItemsOutcome::kShown;
  if (reply) {
    g_variant_unref(reply);
  } else {
    outcome = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ? ShowItemsOutcome::kNoAnswer : ShowItemsOutcome::kNoManager;
    g_clear_error(&error);
  }
  g_object_unref(bus);
  return outcome;
}

}  // namespace danvelo::platform
