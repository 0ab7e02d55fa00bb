#pragma once
// The program as the desktop's handler of its URL scheme: a desktop entry that names the
// x-scheme-handler type, in the user's applications folder, and the default handler of the
// scheme when there is none yet.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace danvelo::shell {

// The desktop entry's file name (the application id, so the desktop ties it to the program).
inline constexpr const char* kSchemeDesktopEntry = "com.quellworks.danvelo.desktop";

// The entry's text; `program` is quoted and escaped as the desktop-entry format requires. A path
// the format cannot hold (a control character, not UTF-8) is an error.
base::Result<std::string> scheme_desktop_entry(const std::string& program, std::string_view scheme);

// Writes (or rewrites, when it differs) the entry into `applications_dir` and makes it the
// scheme's default handler when the scheme has none. A program path the entry cannot hold is
// refused before anything is written. The error says which step failed.
base::Status register_url_scheme(std::string_view scheme, const std::string& program, const std::filesystem::path& applications_dir);

// The user's applications folder ($XDG_DATA_HOME/applications).
std::filesystem::path user_applications_dir();

}  // namespace danvelo::shell
