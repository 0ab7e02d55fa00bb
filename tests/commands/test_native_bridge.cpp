#include "commands/native_bridge.h"

#include <gtest/gtest.h>

namespace danvelo::commands {
namespace {
namespace json = base::json;

TEST(NativeBridge, ReadsCallsAndRefusesMalformedMessages) {
  auto ok = parse_bridge_message(R"({"id":7,"cmd":"set_disallow_flash","args":{"enabled":true}})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->id, 7u);
  EXPECT_EQ(ok->call.name, "set_disallow_flash");
  EXPECT_EQ(json::dump_compact(std::get<json::Value>(ok->call.payload)), R"({"enabled":true})");
  auto no_args = parse_bridge_message(R"({"id":9007199254740991,"cmd":"exit_app"})");
  ASSERT_TRUE(no_args);
  EXPECT_TRUE(std::get<json::Value>(no_args->call.payload).is_null());

  struct Case {
    std::string text;
    const char* error_start;
  };
  const Case cases[] = {
      {"not json", "bridge message is not JSON: "},
      {R"([1,"x"])", "bridge message is not an object"},
      {R"({"cmd":"x"})", "bridge message has no id"},
      {R"({"id":-1,"cmd":"x"})", "bridge message id is not"},
      {R"({"id":1.5,"cmd":"x"})", "bridge message id is not"},
      {R"({"id":9007199254740992,"cmd":"x"})", "bridge message id is not"},
      {R"({"id":"1","cmd":"x"})", "bridge message id is not"},
      {R"({"id":1})", "bridge message has no command name"},
      {R"({"id":1,"cmd":5})", "bridge message has no command name"},
      {R"({"id":1,"id":2,"cmd":"x"})", "bridge message is not JSON: "},
      {std::string(kMaxBridgeMessage + 1, ' '), "bridge message too large"},
  };
  for (const auto& c : cases) {
    auto r = parse_bridge_message(c.text);
    ASSERT_FALSE(r) << c.text.substr(0, 40);
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
  }
}

}  // namespace
}  // namespace danvelo::commands
