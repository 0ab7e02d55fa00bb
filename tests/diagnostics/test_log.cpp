#include "diagnostics/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

#include "base/thread.h"
#include "platform/files.h"
#include "platform/sim/sim_platform.h"
#include "support/temp_dir.h"

namespace danvelo::diagnostics {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

std::string slurp(const fs::path& p) { return platform::read_file(p).value_or("<missing>"); }

void touch(const fs::path& p, const std::string& content = "x") { std::ofstream(p) << content; }

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = platform::sim::install_sim_platform();
    sim_.env->set("CHRONIK_DIR", dir_.path().string());
    reset_logging_for_test();
  }
  void TearDown() override {
    reset_logging_for_test();
    platform::reset();
  }
  fs::path app_log() const { return dir_.path() / "app" / "app.log"; }

  TempDir dir_;
  platform::sim::SimPlatform sim_;
};

TEST_F(LogTest, FilesArePrivateToTheirOwner) {
  const mode_t old_mask = ::umask(022);
  auto mode_of = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::all); };
  const fs::path root = dir_.path() / "fresh" / "logs";
  sim_.env->set("CHRONIK_DIR", root.string());
  reset_logging_for_test();
  log_line("app", "hello");
  EXPECT_EQ(mode_of(root / "app" / "app.log"), 0600u);
  EXPECT_EQ(mode_of(root / "app"), 0700u);
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(dir_.path() / "fresh"), 0700u);
  // A file and folder an older version left open to everyone are tightened when opened.
  const fs::path old_dir = dir_.path() / "old";
  fs::create_directories(old_dir / "app");
  touch(old_dir / "app" / "app.log");
  fs::permissions(old_dir / "app" / "app.log", fs::perms(0644));
  fs::permissions(old_dir / "app", fs::perms(0755));
  sim_.env->set("CHRONIK_DIR", old_dir.string());
  reset_logging_for_test();
  log_line("app", "again");
  EXPECT_EQ(mode_of(old_dir / "app" / "app.log"), 0600u);
  EXPECT_EQ(mode_of(old_dir / "app"), 0700u);
  ::umask(old_mask);
}

TEST_F(LogTest, AnExceptionEndingANamedThreadIsLogged) {
  init_logging();
  base::spawn_named("danvelo-doomed", [] { throw std::runtime_error("boom"); }).join();
  EXPECT_NE(slurp(app_log()).find("(thread=danvelo-doomed) thread=danvelo-doomed ended by an exception error=boom"), std::string::npos)
      << slurp(app_log());
  base::set_thread_failure_handler(nullptr);
}

TEST_F(LogTest, ResolvesDirectoryFromEnvironment) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> vars;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {{{"CHRONIK_DIR", "/c"}, {"QUELL_LOG_DIR", "/q"}}, "/c"},
      {{{"CHRONIK_DIR", ""}, {"QUELL_LOG_DIR", "/q"}, {"APPDATA", "/roam"}}, "/roam/Danvelo/logs"},
      {{{"CHRONIK_DIR", "\xFF"}, {"QUELL_LOG_DIR", "/q"}}, "/q"},
      {{{"QUELL_LOG_DIR", "rel/dir"}}, "rel/dir"},
      {{{"APPDATA", ""}}, "Danvelo/logs"},
      {{{"USERPROFILE", "/home/u"}}, "/home/u/AppData/Roaming/Danvelo/logs"},
      {{}, "logs"},
  };
  for (const auto& c : cases) {
    sim_.env->clear();
    for (const auto& [k, v] : c.vars) sim_.env->set(k, v);
    EXPECT_EQ(resolve_log_dir(), c.expected) << c.expected;
  }
}

TEST_F(LogTest, LineFormatFlattensAndMasks) {
  init_logging();
  log_line("transport.lease", "event=x a\r\nb token=abc d");
  std::thread([] { log_text("app", "from worker"); }).join();
  std::string text = slurp(app_log());
  std::regex first(R"(^\[\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[INFO\] \[app\] \(thread=main\) event=started version=2\.10\.1 platform=linux arch=x86_64 pid=4242 log_path=.*app\.log\n)");
  EXPECT_TRUE(std::regex_search(text, first)) << text;
  EXPECT_NE(text.find("[INFO] [transport.lease] (thread=main) event=x a  b token=[token] d\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[INFO] [app] (thread=unnamed) from worker\n"), std::string::npos) << text;
}

TEST_F(LogTest, SecondInitWritesNoSecondStartLine) {
  init_logging();
  init_logging();
  std::string text = slurp(app_log());
  EXPECT_EQ(text.find("event=started"), text.rfind("event=started"));
}

TEST_F(LogTest, LazyOpenBeforeInit) {
  log_text("app", "early");
  EXPECT_NE(slurp(app_log()).find("early"), std::string::npos);
  EXPECT_EQ(slurp(app_log()).find("event=started"), std::string::npos);
}

TEST(Redaction, MasksSecrets) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"auth Bearer abc.def more words", "auth Bearer [auth] more words"},
      {"Bearer 'x'", "Bearer 'x'"},
      {"q?access_token=abc&x=1", "q?access_token=[token]&x=1"},
      {"secret=&x", "secret=&x"},
      {"end apiKey=", "end apiKey="},
      {"token=a token=b", "token=[token] token=[token]"},
      {"h=\"Bearer x\" secret=s\"", "h=\"Bearer [auth]\" secret=[token]\""},
      {"tokentoken=1", "tokentoken=[token]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
}

TEST_F(LogTest, RotationShiftsNumberedFiles) {
  fs::path d = dir_.path() / "app";
  fs::create_directories(d);
  for (int n = 1; n <= 4; ++n) touch(d / ("app." + std::to_string(n) + ".log"), "old" + std::to_string(n));
  touch(d / "app.log", "active");
  ASSERT_EQ(::truncate((d / "app.log").c_str(), static_cast<off_t>(kRotateThreshold + 1)), 0);
  auto log = open_log_file(d, "app.log");
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size, kRotateThreshold + 1);
  ASSERT_TRUE(write_log_bytes(*log, "new line\n"));
  EXPECT_EQ(slurp(d / "app.log"), "new line\n");
  EXPECT_EQ(fs::file_size(d / "app.1.log"), kRotateThreshold + 1);
  EXPECT_EQ(slurp(d / "app.2.log"), "old1");
  EXPECT_EQ(slurp(d / "app.4.log"), "old3");
  EXPECT_EQ(log->size, 9u);
}

TEST_F(LogTest, ExternalGrowthNoticedOnTwentiethWrite) {
  fs::path d = dir_.path() / "app";
  auto log = open_log_file(d, "app.log");
  ASSERT_TRUE(log);
  for (int i = 0; i < 18; ++i) ASSERT_TRUE(write_log_bytes(*log, "a\n"));
  ASSERT_EQ(::truncate((d / "app.log").c_str(), static_cast<off_t>(kRotateThreshold + 1)), 0);
  ASSERT_TRUE(write_log_bytes(*log, "19\n"));  // not a multiple of 20: cached size decides
  EXPECT_FALSE(fs::exists(d / "app.1.log"));
  ASSERT_TRUE(write_log_bytes(*log, "20\n"));
  EXPECT_TRUE(fs::exists(d / "app.1.log"));
  EXPECT_EQ(slurp(d / "app.log"), "20\n");
}

TEST_F(LogTest, PruneKeepsFiveNewestOfTheStem) {
  fs::path d = dir_.path() / "app";
  fs::create_directories(d);
  touch(d / "app.old.log");
  fs::last_write_time(d / "app.old.log", fs::file_time_type::clock::now() - std::chrono::hours(48));
  for (int n = 1; n <= 4; ++n) touch(d / ("app." + std::to_string(n) + ".log"));
  touch(d / "app.log");
  touch(d / "apps.log");
  touch(d / "app.log.bak");
  fs::create_directories(d / "app.x.log");
  ASSERT_TRUE(open_log_file(d, "app.log"));
  EXPECT_FALSE(fs::exists(d / "app.old.log"));
  for (const char* kept : {"app.log", "app.1.log", "app.4.log", "apps.log", "app.log.bak", "app.x.log"}) EXPECT_TRUE(fs::exists(d / kept)) << kept;
}

TEST_F(LogTest, PoisonedLogDropsLines) {
  init_logging();
  SharedLog* log = app_log_file();
  ASSERT_NE(log, nullptr);
  log->poison_for_test();
  log_text("app", "dropped");
  EXPECT_EQ(slurp(app_log()).find("dropped"), std::string::npos);
}

TEST_F(LogTest, PerfPrintsRawMessage) {
  log_perf("[PERF] [1/3] x\ny token=z");
  EXPECT_EQ(sim_.process->stdout_text_, "[PERF] [1/3] x\ny token=z\n");
  EXPECT_NE(slurp(app_log()).find("[perf] (thread=main) [PERF] [1/3] x y token=[token]"), std::string::npos);
}

}  // namespace
}  // namespace danvelo::diagnostics
