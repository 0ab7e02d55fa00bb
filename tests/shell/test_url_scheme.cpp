// The program registered as the desktop's handler of its URL scheme, in a data and configuration
// folder of the test's own: the desktop entry, the default handler set only when there is none,
// and a clear error when the entry cannot be written.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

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
  EXPECT_NE(read_text(apps / kSchemeDesktopEntry).find("Exec=/bin/true %u\n"), std::string::npos);

  // An applications folder that cannot be made is an error that names it.
  std::ofstream(home.path() / "blocked") << "a file";
  auto failed = register_url_scheme("danvelo", "/usr/bin/danvelo", home.path() / "blocked" / "applications");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("blocked"), std::string::npos) << failed.error();
}

// The command a desktop runs for `url`, read as GLib reads it: the key file's string, the field
// codes expanded on the whole line (%% is a percent sign, %u the link), then split as a shell would.
std::vector<std::string> launched_argv(const std::string& entry, const std::string& url) {
  GKeyFile* file = g_key_file_new();
  GError* error = nullptr;
  std::vector<std::string> argv;
  if (!g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, &error)) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    g_key_file_free(file);
    return argv;
  }
  gsize groups = 0;
  g_strfreev(g_key_file_get_groups(file, &groups));
  gsize keys = 0;
  g_strfreev(g_key_file_get_keys(file, G_KEY_FILE_DESKTOP_GROUP, &keys, nullptr));
  EXPECT_EQ(groups, 1u) << entry;
  EXPECT_EQ(keys, 6u) << entry;  // no key of the path's making
  // A value with a stray escape comes back with an error beside it.
  gchar* exec = g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, &error);
  g_key_file_free(file);
  if (error) {
    ADD_FAILURE() << error->message << "\n" << entry;
    g_error_free(error);
    g_free(exec);
    return argv;
  }
  std::string line;
  for (const char* p = exec; *p; ++p) {
    if (p[0] == '%' && p[1] != '\0') {
      ++p;
      if (*p == '%') line += '%';
      if (*p == 'u') {
        gchar* quoted = g_shell_quote(url.c_str());
        line += quoted;
        g_free(quoted);
      }
      continue;
    }
    line += *p;
  }
  g_free(exec);
  gchar** parts = nullptr;
  if (!g_shell_parse_argv(line.c_str(), nullptr, &parts, &error)) {
    ADD_FAILURE() << error->message << ": " << line;
    g_error_free(error);
    return argv;
  }
  for (gchar** p = parts; *p; ++p) argv.emplace_back(*p);
  g_strfreev(parts);
  return argv;
}

// The program xdg-open's generic mode (and a browser handing it the link) runs: the Exec line's
// first word, taken as it stands.
std::string first_word_of_exec(const std::string& entry) {
  const auto at = entry.find("\nExec=");
  if (at == std::string::npos) return "";
  const auto value = entry.substr(at + 6, entry.find('\n', at + 1) - at - 6);
  return value.substr(0, value.find(' '));
}

TEST(UrlScheme, PlainPathIsTheFirstWordOfTheExecLine) {
  danvelo::testing::TempDir home;
  const fs::path program = home.path() / "build" / "danvelo-1.2_x+y=z[1]@Übung";
  fs::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\n";
  fs::permissions(program, fs::perms::owner_all);
  auto entry = scheme_desktop_entry(program.string(), "danvelo");
  ASSERT_TRUE(entry) << entry.error();
  const fs::path first = first_word_of_exec(*entry);
  EXPECT_EQ(first, program) << *entry;
  EXPECT_EQ(access(first.c_str(), X_OK), 0) << *entry;
  EXPECT_EQ(launched_argv(*entry, "danvelo://focus"), (std::vector<std::string>{program.string(), "danvelo://focus"}));
}

TEST(UrlScheme, EntryRunsExactlyTheProgramWhateverItsPath) {
  const std::string url = "danvelo://focus";
  const char* paths[] = {
      "/opt/Dan velo/danvelo",      "/opt/back\\slash/danvelo", "/opt/ends with\\",   "/opt/\\n not a newline/danvelo",
      "/opt/say \"hi\"/danvelo",    "/opt/$HOME/danvelo",        "/opt/`id`/danvelo",   "/opt/50%/danvelo",
      "/opt/100%u %f %%/danvelo",  "/opt/\\\"`$%\\s \\t/dan", "/opt/Übung ☃/danvelo", "/opt/a=b;c#d[e]/danvelo",
  };
  for (const char* path : paths) {
    auto entry = scheme_desktop_entry(path, "danvelo");
    ASSERT_TRUE(entry) << path << ": " << entry.error();
    EXPECT_EQ(launched_argv(*entry, url), (std::vector<std::string>{path, url})) << *entry;
  }
}

// The desktop itself starts the program from an entry naming a path full of reserved characters;
// the program sees its own path and the link.
TEST(UrlScheme, DesktopStartsTheProgramAtItsOwnPath) {
  danvelo::testing::TempDir home;
  const fs::path program = home.path() / "a \\n \\ \" $HOME `id` b\\" / "danvelo";
  const fs::path seen = home.path() / "seen";
  fs::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n%s' \"$0\" \"$1\" > '" << seen.string() << ".new' && mv '" << seen.string()
                         << ".new' '" << seen.string() << "'\n";
  fs::permissions(program, fs::perms::owner_all);
  auto entry = scheme_desktop_entry(program.string(), "danvelo");
  ASSERT_TRUE(entry) << entry.error();
  const fs::path file = home.path() / "entry.desktop";
  std::ofstream(file) << *entry;
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
  ASSERT_TRUE(info) << *entry;
  GList uris{const_cast<char*>("danvelo://focus"), nullptr, nullptr};
  GError* error = nullptr;
  const bool launched = g_app_info_launch_uris(G_APP_INFO(info), &uris, nullptr, &error);
  g_object_unref(info);
  ASSERT_TRUE(launched) << (error ? error->message : "");
  for (int i = 0; i < 3000 && !fs::exists(seen); ++i) g_usleep(10'000);
  EXPECT_EQ(read_text(seen), program.string() + "\ndanvelo://focus");
}

// A path that would end the Exec line or be read as an escape is refused before anything is
// written, and the error does not carry the path.
TEST(UrlScheme, PathTheEntryCannotHoldIsRefused) {
  danvelo::testing::TempDir home;
  const fs::path apps = home.path() / "applications";
  const char* paths[] = {
      "/opt/x\nExec=/bin/evil %u\n/danvelo", "/opt/x\rdanvelo", "/opt/tab\there", "/opt/del\x7f", "/opt/nel\xc2\x85", "/opt/\xff\xfe",
  };
  for (const char* path : paths) {
    EXPECT_FALSE(scheme_desktop_entry(path, "danvelo")) << path;
    auto refused = register_url_scheme("danvelo", path, apps);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().find_first_of("\r\n"), std::string::npos) << refused.error();
    EXPECT_EQ(refused.error().find("evil"), std::string::npos) << refused.error();
    EXPECT_FALSE(fs::exists(apps / kSchemeDesktopEntry)) << path;
  }
}

}  // namespace
}  // namespace danvelo::shell
