// The program registered as the desktop's handler of its URL scheme, in a data and configuration
// folder of the test's own: the desktop entry, the default handler set only when there is none,
// and a clear error when the entry cannot be written.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/url_scheme.h"
#include "support/temp_dir.h"

namespace danvelo::shell {
namespace {
namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string default_handler_now(const char* scheme) {
  GAppInfo* info = g_app_info_get_default_for_uri_scheme(scheme);
  if (!info) return "";
  std::string id = g_app_info_get_id(info) ? g_app_info_get_id(info) : "";
  g_object_unref(info);
  return id;
}

// GIO notices new desktop entries through a file monitor: the handler once it reads `expected`.
std::string default_handler(const char* scheme, const std::string& expected) {
  std::string id;
  for (int i = 0; i < 200 && (id = default_handler_now(scheme)) != expected; ++i) {
    while (g_main_context_iteration(nullptr, false)) {
    }
    g_usleep(10'000);
  }
  return id;
}

TEST(UrlScheme, EntryIsWrittenAndBecomesTheHandlerOnlyWhenThereIsNone) {
  // GIO reads these once, at its first use: set before anything asks.
  danvelo::testing::TempDir home;
  setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  setenv("XDG_DATA_DIRS", (home.path() / "none").c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (home.path() / "none").c_str(), 1);
  const fs::path apps = user_applications_dir();
  ASSERT_EQ(apps, home.path() / "data" / "applications");

  // A path with a blank and a reserved character is quoted and escaped (the desktop reads only
  // entries whose program exists).
  const fs::path program = home.path() / "Dan velo" / "dan$velo";
  fs::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\n";
  fs::permissions(program, fs::perms::owner_all);
  auto registered = register_url_scheme("danvelo", program.string(), apps);
  ASSERT_TRUE(registered) << registered.error();
  const std::string entry = read_text(apps / kSchemeDesktopEntry);
  EXPECT_NE(entry.find("Exec=\"" + (home.path() / "Dan velo").string() + "/dan\\\\$velo\" %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/danvelo;\n"), std::string::npos) << entry;
  EXPECT_EQ(default_handler("danvelo", kSchemeDesktopEntry), kSchemeDesktopEntry);

  // Another program that the user made the handler stays the handler; the entry is still written.
  std::ofstream(apps / "other.desktop") << "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %u\n"
                                           "MimeType=x-scheme-handler/danvelo;\n";
  GDesktopAppInfo* other = g_desktop_app_info_new_from_filename((apps / "other.desktop").c_str());
  ASSERT_TRUE(other);
  ASSERT_TRUE(g_app_info_set_as_default_for_type(G_APP_INFO(other), "x-scheme-handler/danvelo", nullptr));
  g_object_unref(other);
  ASSERT_EQ(default_handler("danvelo", "other.desktop"), "other.desktop");
  ASSERT_TRUE(register_url_scheme("danvelo", "/bin/true", apps));
  EXPECT_EQ(default_handler_now("danvelo"), "other.desktop");
  EXPECT_NE(read_text(apps / kSchemeDesktopEntry).find("Exec=\"/bin/true\" %u\n"), std::string::npos);

  // An applications folder that cannot be made is an error that names it.
  std::ofstream(home.path() / "blocked") << "a file";
  auto failed = register_url_scheme("danvelo", "/usr/bin/danvelo", home.path() / "blocked" / "applications");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("blocked"), std::string::npos) << failed.error();
}

}  // namespace
}  // namespace danvelo::shell
