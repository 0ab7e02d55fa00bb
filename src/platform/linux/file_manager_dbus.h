#pragma once
// The desktop's file manager over the session bus (org.freedesktop.FileManager1).
#include <filesystem>

namespace danvelo::platform {

enum class ShowItemsOutcome {
  kShown,       // the file manager took the request
  kNoManager,   // no session bus, or nothing there serves the interface
  kNoAnswer,    // the request went out but no answer came in time (the manager may be starting)
};

// Asks the file manager to show `item` (an absolute path) selected, by its file URI.
ShowItemsOutcome show_items_over_dbus(const std::filesystem::path& item);

}  // namespace danvelo::platform
