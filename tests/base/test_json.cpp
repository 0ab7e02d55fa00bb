#include "base/json.h"

#include <gtest/gtest.h>

#include <array>

namespace danvelo::base::json {
namespace {

TEST(StrictJson, RefusesRepeatedKeysAtAnyDepth) {
  EXPECT_EQ(parse_strict(R"({"a":1,"a":2})").error(), "duplicate field `a`");
  EXPECT_EQ(parse_strict(R"({"x":{"b":1,"b":1}})").error(), "duplicate field `b`");
  EXPECT_TRUE(parse_strict(R"([{"a":1},{"a":2}])").has_value());
}

TEST(StrictJson, SyntaxErrorsNamePosition) {
  struct Case {
    const char* text;
    const char* error;
  };
  for (const Case& c : std::array<Case, 5>{{
           {"", "EOF while parsing a value at line 1 column 0"},
           {"[1e999]", "number out of range at line 1 column 6"},
           {"tru", "EOF while parsing a value at line 1 column 3"},
           {"true x", "trailing characters at line 1 column 6"},
           {"{\n  x", "key must be a string at line 2 column 3"},
       }}) {
    auto r = parse_strict(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(StrictJson, IntegersStayExact) {
  auto big = parse_strict("340282366920938463463374607431768211455");
  ASSERT_TRUE(big);
  auto v = as_u128(*big);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, ~static_cast<uint128>(0));
  EXPECT_EQ(dump_compact(from_u128(*v)), "340282366920938463463374607431768211455");
  EXPECT_EQ(as_u128(*parse_strict("340282366920938463463374607431768211456")).error(),
            "invalid value: integer `340282366920938463463374607431768211456`, expected u128");
  // A big integer inside a structure writes back as a number.
  Value o{{"id", from_u128(static_cast<uint128>(1) << 100)}};
  EXPECT_EQ(dump_compact(o), R"({"id":1267650600228229401496703205376})");
}

TEST(StrictJson, ScalarReadersUseSerdeWording) {
  struct Case {
    const char* text;
    const char* error;
  };
  for (const Case& c : std::array<Case, 7>{{
           {"70000", "invalid value: integer `70000`, expected u16"},
           {"-1", "invalid value: integer `-1`, expected u16"},
           {"1.5", "invalid type: floating point `1.5`, expected u16"},
           {"1.0", "invalid type: floating point `1.0`, expected u16"},
           {"\"7\"", "invalid type: string \"7\", expected u16"},
           {"true", "invalid type: boolean `true`, expected u16"},
           {"null", "invalid type: null, expected u16"},
       }}) {
    auto r = as_u16(*parse_strict(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(*as_u16(*parse_strict("65535")), 65535);
  EXPECT_EQ(as_string(*parse_strict("[1]")).error(), "invalid type: sequence, expected a string");
  EXPECT_EQ(as_bool(*parse_strict("{}")).error(), "invalid type: map, expected a boolean");
  EXPECT_EQ(*as_i64(*parse_strict("-9223372036854775808")), INT64_MIN);
  EXPECT_DOUBLE_EQ(*as_f64(*parse_strict("18446744073709551616")), 18446744073709551616.0);
  const std::string huge(400, '9');
  EXPECT_EQ(parse_strict(huge).error(), "number out of range at line 1 column 400");
}

TEST(StrictJson, StructReaderTakesObjectOrArray) {
  static constexpr std::array<std::string_view, 2> fields = {"name", "port"};
  auto read = [](const Value& v) -> Result<std::pair<std::string, std::optional<uint16_t>>> {
    auto r = StructReader::open(v, "struct Endpoint", fields);
    if (!r) return fail(r.error());
    auto name = r->required(0, as_string);
    if (!name) return fail(name.error());
    auto port = r->optional(1, as_u16);
    if (!port) return fail(port.error());
    return std::pair{*name, *port};
  };
  EXPECT_EQ(read(*parse_strict(R"({"name":"a","extra":1})"))->second, std::nullopt);
  EXPECT_EQ(read(*parse_strict(R"(["a",7])"))->second, 7);
  EXPECT_EQ(read(*parse_strict(R"(["a",null])"))->second, std::nullopt);
  EXPECT_EQ(read(*parse_strict(R"({"port":1})")).error(), "missing field `name`");
  EXPECT_EQ(read(*parse_strict(R"(["a"])")).error(), "invalid length 1, expected struct Endpoint with 2 elements");
  EXPECT_EQ(read(*parse_strict(R"(["a",1,2])")).error(), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(read(*parse_strict("5")).error(), "invalid type: integer `5`, expected struct Endpoint");
}

TEST(StrictJson, WritingKeepsOrderAndUtf8) {
  Value v = Value::object();
  v["z"] = "设备";
  v["a"] = Value::array({1, 2});
  v["e"] = Value::object();
  EXPECT_EQ(dump_compact(v), R"({"z":"设备","a":[1,2],"e":{}})");
  EXPECT_EQ(dump_pretty(v), "{\n  \"z\": \"设备\",\n  \"a\": [\n    1,\n    2\n  ],\n  \"e\": {}\n}");
}

TEST(StrictJson, UnknownVariantText) {
  EXPECT_EQ(unknown_variant("up", {"left", "right"}), "unknown variant `up`, expected `left` or `right`");
  EXPECT_EQ(unknown_variant("x", {"a", "b", "c"}), "unknown variant `x`, expected one of `a`, `b`, `c`");
}

}  // namespace
}  // namespace danvelo::base::json
