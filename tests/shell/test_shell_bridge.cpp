#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "shell/main_queue.h"
#include "shell/self_exe.h"
#include "shell/web_window.h"
#include "support/temp_dir.h"

extern char** environ;

namespace danvelo::shell {
namespace {

// The restart test runs a copy of this program: as "update", it notes its file, has the file
// replaced as an installer does and restarts; the restarted image reports as "restarted".
const bool g_restart_probe = [] {
  const char* stage = std::getenv("DANVELO_RESTART_STAGE");
  if (!stage) return false;
  if (std::string_view(stage) == "update") {
    std::string self = program_file();
    std::filesystem::copy_file(self, self + ".new");
    std::filesystem::rename(self + ".new", self);
    ::setenv("DANVELO_RESTART_STAGE", "restarted", 1);
    restart_program();
    std::printf("restart returned\n");
    std::fflush(stdout);
    std::_Exit(3);
  }
  std::printf("restarted pid=%d file=%s\n", static_cast<int>(::getpid()), program_file().c_str());
  std::fflush(stdout);
  std::_Exit(0);
}();

TEST(RestartAfterUpdate, StartsTheReplacedProgramFileInPlace) {
  ASSERT_FALSE(g_restart_probe);
  testing::TempDir dir;
  auto copy = dir.path() / "danvelo";
  std::filesystem::copy_file(program_file(), copy);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.emplace_back("DANVELO_RESTART_STAGE=update");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = copy.string();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  // The same process, now running the file that replaced the old one.
  EXPECT_EQ(out, "restarted pid=" + std::to_string(pid) + " file=" + path + "\n");
}

std::string file_uri(const std::filesystem::path& p) {
  gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

TEST(DroppedFiles, KeepsOnlyLocalRegularFiles) {
  testing::TempDir dir;
  auto odd = dir.path() / "drop me 100% #1.txt";
  std::ofstream(odd) << "x";
  auto plain = dir.path() / "plain.txt";
  std::ofstream(plain) << "y";
  std::filesystem::create_symlink(plain, dir.path() / "link.txt");
  std::filesystem::create_directory(dir.path() / "folder");
  std::string plain_tail = plain.string().substr(1);
  std::vector<std::string> uris = {
      file_uri(odd),                                // percent-encoded name: decoded
      "file://localhost/" + plain_tail,             // this machine by name
      file_uri(dir.path() / "link.txt"),            // a link to a regular file
      file_uri(dir.path() / "folder"),              // a folder
      file_uri(dir.path() / "missing.txt"),         // gone
      "file://otherhost/" + plain_tail,             // another machine
      "http://127.0.0.1/" + plain_tail,             // not a file URI
      "file:relative.txt",                          // no absolute path
      file_uri(plain) + "%00.txt",                  // an escaped NUL
      "",
  };
  std::vector<std::string> expected = {odd.string(), plain.string(), (dir.path() / "link.txt").string()};
  EXPECT_EQ(dropped_file_paths(uris), expected);
}

TEST(BridgeMessage, ReadsWellFormedCalls) {
  auto m = parse_bridge_message(R"({"id":7,"cmd":"runtime_status","args":{"a":1}})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->id, 7);
  EXPECT_EQ(m->name, "runtime_status");
  EXPECT_EQ(m->args, base::json::Value({{"a", 1}}));
  auto no_args = parse_bridge_message(R"({"id":9007199254740991,"cmd":"exit_app"})");
  ASSERT_TRUE(no_args) << no_args.error();
  EXPECT_TRUE(no_args->args.is_object() && no_args->args.empty());
  EXPECT_EQ(no_args->id, 9007199254740991.0);
}

TEST(BridgeMessage, RefusesMalformedCalls) {
  const char* cases[] = {
      "",
      "not json",
      "[1,2]",
      R"("text")",
      R"({"cmd":"x","args":{}})",                     // no id
      R"({"id":-1,"cmd":"x"})",                       // negative id
      R"({"id":1.5,"cmd":"x"})",                      // fractional id
      R"({"id":9007199254740992,"cmd":"x"})",         // not exact in a JS number
      R"({"id":"1","cmd":"x"})",                      // id as text
      R"({"id":1})",                                  // no command
      R"({"id":1,"cmd":5})",                          // command not text
      R"({"id":1,"cmd":"x","cmd":"y"})",              // repeated key
  };
  for (const char* c : cases) EXPECT_FALSE(parse_bridge_message(c)) << c;
  std::string huge = R"({"id":1,"cmd":"x","args":")" + std::string(kMaxBridgeMessage, 'a') + R"("})";
  auto r = parse_bridge_message(huge);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "bridge message too large");
}

TEST(BridgeMessage, AnswerEnvelopes) {
  EXPECT_EQ(bridge_success(base::json::Value(nullptr)), R"({"ok":true,"value":null})");
  EXPECT_EQ(bridge_failure("Command x not found"), R"({"ok":false,"error":"Command x not found"})");
}

TEST(MainQueue, DrainsInBoundedBatchesInOrder) {
  std::atomic<int> ran{0};
  std::vector<int> order;
  std::thread poster([&] {
    for (int i = 0; i < 150; ++i) MainQueue::instance().post([&, i] {
      order.push_back(i);
      ++ran;
    });
  });
  poster.join();
  // One dispatch of the idle source runs at most one batch.
  g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(ran.load(), static_cast<int>(MainQueue::kBatch));
  for (int i = 0; i < 20 && ran.load() < 150; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(ran.load(), 150);
  for (int i = 0; i < 150; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
  EXPECT_EQ(MainQueue::instance().pending(), 0u);
}

TEST(InputMethod, SimpleContextWhenNothingIsConfiguredCompositingForTheXInputMethod) {
  struct Case {
    const char* env;
    const char* setting;
    const char* xmodifiers;
    InputMethodChoice want;
  };
  const InputMethodChoice simple{.use_simple_context = true, .composite = false};
  const InputMethodChoice xim{.use_simple_context = false, .composite = true};
  const InputMethodChoice other{.use_simple_context = false, .composite = false};
  const Case cases[] = {
      {"", "", "", simple},
      {"", "", "@im=none", simple},
      {"", "", "@im=", simple},
      {"", "", "@im=fcitx", xim},  // the locale's default reaches the server through XIM
      {"xim", "", "", xim},
      {"xim:ibus", "", "", xim},
      {"ibus", "", "@im=ibus", other},
      {"fcitx", "xim", "", other},  // the environment comes first
      {"", "xim", "", xim},
      {"", "ibus", "", other},
      {"gtk-im-context-simple", "", "@im=fcitx", other},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_input_method(c.env, c.setting, c.xmodifiers), c.want) << c.env << " | " << c.setting << " | " << c.xmodifiers;
}

TEST(PrivateTree, FoldersAndFilesBelowBecomeTheUsersAlone) {
  namespace fs = std::filesystem;
  danvelo::testing::TempDir tmp;
  const fs::path root = tmp / "danvelo";
  fs::create_directories(root / "localstorage" / "deep");
  std::ofstream(root / "localstorage" / "deep" / "item.sqlite3") << "x";
  std::ofstream(root / "top") << "x";
  std::ofstream(tmp / "outside") << "x";
  fs::create_symlink(tmp / "outside", root / "link");
  for (const auto& p : {root, root / "localstorage", root / "localstorage" / "deep"}) fs::permissions(p, fs::perms(0755));
  for (const auto& p : {root / "top", root / "localstorage" / "deep" / "item.sqlite3", tmp / "outside"}) fs::permissions(p, fs::perms(0644));
  ASSERT_TRUE(make_private_tree(root));
  auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::symlink_status(p).permissions()) & 0777u; };
  for (const auto& p : {root, root / "localstorage", root / "localstorage" / "deep"}) EXPECT_EQ(mode(p), 0700u) << p;
  for (const auto& p : {root / "top", root / "localstorage" / "deep" / "item.sqlite3"}) EXPECT_EQ(mode(p), 0600u) << p;
  EXPECT_EQ(mode(tmp / "outside"), 0644u);  // not followed through the link
  // A missing folder is made private; a file in its place is refused.
  EXPECT_TRUE(make_private_tree(tmp / "cache" / "danvelo"));
  EXPECT_EQ(mode(tmp / "cache" / "danvelo"), 0700u);
  EXPECT_FALSE(make_private_tree(tmp / "outside"));
}

}  // namespace
}  // namespace danvelo::shell
