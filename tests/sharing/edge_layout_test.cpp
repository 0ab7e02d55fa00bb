#include "sharing/edge_layout.h"

#include <gtest/gtest.h>

namespace danvelo::sharing {
namespace {

EdgePlacement at(std::string id, EdgeDirection d, uint64_t order) { return {std::move(id), d, order}; }

TEST(ValidateEdgeLayout, FirstFailingRuleWins) {
  using D = EdgeDirection;
  std::vector<EdgePlacement> many;
  for (int i = 0; i < 33; ++i) many.push_back(at("", D::Left, 9));  // ids and sides never looked at
  std::vector<EdgePlacement> five;
  for (int i = 0; i < 5; ++i) five.push_back(at("d" + std::to_string(i), D::Top, static_cast<uint64_t>(i)));
  struct Case {
    EdgeLayout layout;
    const char* code;  // nullptr: valid
  } cases[] = {
      {{1, {}}, nullptr},
      {{9'007'199'254'740'991ULL, {}}, nullptr},
      {{9'007'199'254'740'992ULL, {}}, "ERR_LAYOUT_INVALID_REVISION"},
      {{0, {}}, "ERR_LAYOUT_INVALID_REVISION"},
      {{1, many}, "ERR_LAYOUT_MAX_DEVICES_EXCEEDED"},
      {{1, {at("", D::Left, 0)}}, "ERR_LAYOUT_DEVICE_IDENTITY_INVALID"},
      {{1, {at("a", D::Left, 0), at("a", D::Right, 0)}}, "ERR_LAYOUT_DEVICE_IDENTITY_INVALID"},
      {{1, {at("a", D::Left, 0), at("A", D::Right, 0)}}, nullptr},
      {{1, {at("a", D::Left, 0), at("b", D::Left, 1), at("c", D::Left, 2)}}, nullptr},
      {{1, {at("a", D::Left, 1), at("b", D::Left, 2)}}, "ERR_LAYOUT_ORDER_DISCONTINUOUS"},
      {{1, {at("a", D::Left, 0), at("b", D::Left, 2)}}, "ERR_LAYOUT_ORDER_DISCONTINUOUS"},
      {{1, {at("a", D::Left, 0), at("b", D::Left, 0)}}, "ERR_LAYOUT_ORDER_DISCONTINUOUS"},
      {{1, five}, "ERR_LAYOUT_SIDE_CAPACITY_EXCEEDED"},
      {{1, {at("a", D::Bottom, 1), at("b", D::Left, 5)}}, "ERR_LAYOUT_ORDER_DISCONTINUOUS"},
  };
  for (const auto& c : cases) {
    auto r = validate_edge_layout(c.layout, 32, 4);
    if (c.code) {
      ASSERT_FALSE(r) << c.code;
      EXPECT_EQ(r.error(), c.code);
    } else {
      EXPECT_TRUE(r) << r.error();
    }
  }
}

TEST(ReadEdgeLayout, ObjectAndArrayFormsAndRefusals) {
  auto good = read_edge_layout(base::json::Value::parse(R"({"placements":[{"order":0,"deviceId":"kv-1","direction":"top"}],"revision":3})"));
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(*good, (EdgeLayout{3, {{"kv-1", EdgeDirection::Top, 0}}}));
  auto array = read_edge_layout(base::json::Value::parse(R"([3, [["kv-1", "top", 0]]])"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(*array, *good);
  EXPECT_EQ(read_edge_layout(edge_layout_json(*good)), *good);

  for (const char* bad : {
           R"({"revision":1,"placements":[],"extra":1})",
           R"({"revision":1})",
           R"({"revision":1.0,"placements":[]})",
           R"({"revision":1,"placements":[{"deviceId":"a","direction":"left","order":1.0}]})",
           R"({"revision":1,"placements":[{"deviceId":"a","direction":"left","order":-1}]})",
           R"({"revision":1,"placements":[{"deviceId":"a","direction":"up","order":0}]})",
           R"({"revision":1,"placements":[{"deviceId":7,"direction":"left","order":0}]})",
           R"([1])",
           R"([1, [["a", "left"]]])",
       }) {
    EXPECT_FALSE(read_edge_layout(base::json::Value::parse(bad))) << bad;
  }
  auto unknown = read_edge_layout(base::json::Value::parse(R"({"revision":1,"placements":[],"extra":1})"));
  EXPECT_NE(unknown.error().find("extra"), std::string::npos);
  auto side = read_edge_layout(base::json::Value::parse(R"({"revision":1,"placements":[{"deviceId":"a","direction":"up","order":0}]})"));
  EXPECT_NE(side.error().find("bottom"), std::string::npos) << side.error();
}

}  // namespace
}  // namespace danvelo::sharing
