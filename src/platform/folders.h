#pragma once
// Well-known folders and the system file manager.
#include <filesystem>
#include <string>

#include "base/result.h"

namespace danvelo::platform {

inline constexpr const char* kAppIdentifier = "com.quellworks.danvelo";

class Folders {
 public:
  virtual ~Folders() = default;
  // The user's roaming application-data folder (on Linux, the XDG data home).
  virtual base::Result<std::filesystem::path> roaming_app_data() const = 0;
  // Opens the file manager on a folder; errors are the system's text form.
  virtual base::Status open_in_file_manager(const std::filesystem::path& folder) = 0;
  // Shows an item (an absolute path) selected in the file manager without opening it; when no
  // file manager takes that request, opens the folder that holds it instead.
  virtual base::Status show_in_file_manager(const std::filesystem::path& item) { return open_in_file_manager(item.parent_path()); }
};

// The application data directory: the roaming folder joined with the application identifier.
base::Result<std::filesystem::path> app_data_dir(const Folders& folders);

}  // namespace danvelo::platform
