#include "diagnostics/renderer_log.h"

#include <gtest/gtest.h>

#include <fstream>

#include "diagnostics/log.h"
#include "platform/files.h"
#include "platform/sim/sim_platform.h"
#include "support/temp_dir.h"

namespace danvelo::diagnostics {
namespace {
namespace fs = std::filesystem;
namespace json = base::json;

ChronikPayload payload(const char* text) { return read_chronik_payload(*json::parse_strict(text)).value(); }

TEST(RendererLog, LineFormat) {
  struct Case {
    const char* payload;
    const char* line;
  };
  const Case cases[] = {
      {R"({"level":"warn","module":"ui","message":"hi"})", "[T] [WARN] [ui] hi\n"},
      {R"({"level":"débug","module":"ui","method":null,"message":"hi"})", "[T] [DÉBUG] [ui] hi\n"},
      {R"({"level":"info","module":"ui","method":"load","message":"a\nb","data":{"k":[1,"x"]}})", "[T] [INFO] [ui] [load] a\nb data={\"k\":[1,\"x\"]}\n"},
      {R"({"level":"e","module":"m","message":"m","data":1,"error":"boom"})", "[T] [E] [m] m err=\"boom\"\n"},
      {R"({"level":"e","module":"m","message":"token=abc more","error":{"t":"secret=s"}})", "[T] [E] [m] token=[token] more err={\"t\":\"secret=[token]\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_renderer_line(payload(c.payload), "T"), c.line) << c.payload;
}

TEST(RendererLog, PayloadReading) {
  auto arr = read_chronik_payload(*json::parse_strict(R"(["info","ui",null,"m",null,null,null,null,7,8])"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->window_id, 7u);
  struct Case {
    const char* payload;
    const char* error;
  };
  const Case cases[] = {
      {R"({"module":"ui","message":"m"})", "missing field `level`"},
      {R"({"level":"i","module":"ui","message":"m","windowId":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"level":"i","module":"ui","message":"m","windowId":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"level":"i","module":"ui","message":"m","createdAt":-1})", "invalid value: integer `-1`, expected u64"},
      {R"(["info","ui","m"])", "invalid length 3, expected struct ChronikPayload with 10 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_chronik_payload(*json::parse_strict(c.payload)).error(), c.error) << c.payload;
}

class LogCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = platform::sim::install_sim_platform();
    sim_.env->set("CHRONIK_DIR", (dir_.path() / "logs").string());
    reset_logging_for_test();
  }
  void TearDown() override {
    reset_logging_for_test();
    platform::reset();
  }
  void write(const std::string& sub, const std::string& name, const std::string& content) {
    fs::create_directories(dir_.path() / "logs" / sub);
    std::ofstream(dir_.path() / "logs" / sub / name, std::ios::binary) << content;
  }
  testing::TempDir dir_;
  platform::sim::SimPlatform sim_;
};

TEST_F(LogCommands, RecentLogsAssembly) {
  EXPECT_EQ(chronik_read_recent_logs().error(), "No active log files found in directory");
  write("renderer", "renderer.log", "r1\n");
  EXPECT_EQ(*chronik_read_recent_logs(), "=== Renderer UI Logs (renderer.log) ===\nr1\n\n");
  write("app", "app.log", "");
  write("renderer", "renderer.log", "");
  EXPECT_EQ(*chronik_read_recent_logs(), "=== Application Main Process Logs (app.log) ===\n\n\n=== Renderer UI Logs (renderer.log) ===\n\n");
  write("app", "app.log", "\xFF not utf8");
  EXPECT_EQ(chronik_read_recent_logs()->find("app.log"), std::string::npos);
}

TEST_F(LogCommands, RecentLogsTailOnCharacterBoundary) {
  const std::string header = "=== Application Main Process Logs (app.log) ===\n";
  write("app", "app.log", std::string(kRecentLogTail, 'a'));
  EXPECT_EQ(chronik_read_recent_logs()->size(), header.size() + kRecentLogTail + 2);
  // 262,145 bytes whose cut falls inside a three-byte character: the whole character is kept.
  std::string content = "xx" "设" + std::string(kRecentLogTail - 2, 'b');
  ASSERT_EQ(content.size(), kRecentLogTail + 3);
  write("app", "app.log", content);
  std::string text = *chronik_read_recent_logs();
  std::string expected = header + "... [Logs truncated: showing last 256KB] ...\n" + "设" + std::string(kRecentLogTail - 2, 'b') + "\n\n";
  EXPECT_EQ(text, expected);
}

TEST_F(LogCommands, WriteAppendsToRendererLog) {
  chronik_write(payload(R"({"level":"info","module":"ui","message":"painted"})"));
  auto text = platform::read_file(dir_.path() / "logs" / "renderer" / "renderer.log");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->ends_with("] [INFO] [ui] painted\n")) << *text;
}

TEST_F(LogCommands, OpenLogDirCreatesItFirst) {
  ASSERT_FALSE(fs::exists(dir_.path() / "logs"));
  ASSERT_TRUE(chronik_open_log_dir());
  EXPECT_TRUE(fs::is_directory(dir_.path() / "logs"));
  ASSERT_EQ(sim_.folders->opened_.size(), 1u);
  EXPECT_EQ(sim_.folders->opened_[0], dir_.path() / "logs");
  EXPECT_EQ(chronik_get_log_dir(), (dir_.path() / "logs").string());
}

}  // namespace
}  // namespace danvelo::diagnostics
