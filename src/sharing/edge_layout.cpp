#include "sharing/edge_layout.h"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

#include <fmt/format.h>

namespace danvelo::sharing {
namespace json = base::json;
namespace {

constexpr std::array<std::string_view, 2> kLayoutFields{"revision", "placements"};
constexpr std::array<std::string_view, 3> kPlacementFields{"deviceId", "direction", "order"};
constexpr std::array<std::string_view, 4> kDirectionNames{"left", "right", "top", "bottom"};

// An object may hold only the record's keys; an array exactly as many values as it has fields.
base::Status check_shape(const json::Value& v, std::span<const std::string_view> fields) {
  if (v.is_object()) {
    for (const auto& [key, value] : v.items()) {
      if (std::find(fields.begin(), fields.end(), key) == fields.end())
        return base::fail(fmt::format("unknown field `{}`, expected one of {}", key,
                                      fmt::join(fields.begin(), fields.end(), ", ")));
    }
  } else if (v.is_array() && v.size() != fields.size()) {
    return base::fail(fmt::format("invalid length {}, expected {} elements", v.size(), fields.size()));
  }
  return {};
}

}  // namespace

base::Result<EdgeDirection> read_edge_direction(const json::Value& v) {
  if (!v.is_string()) return base::fail(json::invalid_type(v, "a string"));
  const auto& text = v.get_ref<const std::string&>();
  for (size_t i = 0; i < kDirectionNames.size(); ++i)
    if (text == kDirectionNames[i]) return static_cast<EdgeDirection>(i);
  return base::fail(json::unknown_variant(text, kDirectionNames));
}

base::Result<EdgePlacement> read_edge_placement(const json::Value& v) {
  if (auto shape = check_shape(v, kPlacementFields); !shape) return base::fail(shape.error());
  auto reader = json::StructReader::open(v, "struct EdgePlacement", kPlacementFields);
  if (!reader) return base::fail(reader.error());
  auto id = reader->required(0, json::as_string);
  if (!id) return base::fail(id.error());
  auto direction = reader->required(1, read_edge_direction);
  if (!direction) return base::fail(direction.error());
  auto order = reader->required(2, [](const json::Value& x) { return json::as_u64(x); });
  if (!order) return base::fail(order.error());
  return EdgePlacement{std::move(*id), *direction, *order};
}

base::Result<EdgeLayout> read_edge_layout(const json::Value& v) {
  if (auto shape = check_shape(v, kLayoutFields); !shape) return base::fail(shape.error());
  auto reader = json::StructReader::open(v, "struct EdgeLayout", kLayoutFields);
  if (!reader) return base::fail(reader.error());
  auto revision = reader->required(0, [](const json::Value& x) { return json::as_u64(x); });
  if (!revision) return base::fail(revision.error());
  auto placements = reader->required(1, [](const json::Value& x) -> base::Result<std::vector<EdgePlacement>> {
    if (!x.is_array()) return base::fail(json::invalid_type(x, "a sequence"));
    std::vector<EdgePlacement> out;
    for (const auto& item : x) {
      auto p = read_edge_placement(item);
      if (!p) return base::fail(p.error());
      out.push_back(std::move(*p));
    }
    return out;
  });
  if (!placements) return base::fail(placements.error());
  return EdgeLayout{*revision, std::move(*placements)};
}

json::Value edge_layout_json(const EdgeLayout& layout) {
  json::Value placements = json::Value::array();
  for (const auto& p : layout.placements)
    placements.push_back(json::Value{{"deviceId", p.device_id}, {"direction", edge_direction_name(p.direction)}, {"order", p.order}});
  return json::Value{{"revision", layout.revision}, {"placements", std::move(placements)}};
}

base::Status validate_edge_layout(const EdgeLayout& layout, uint64_t max_devices, uint64_t side_capacity) {
  // revision - 1 wraps for 0, so one comparison covers both ends.
  if (layout.revision - 1 >= kLayoutMaxRevision) return base::fail("ERR_LAYOUT_INVALID_REVISION");
  if (layout.placements.size() > max_devices) return base::fail("ERR_LAYOUT_MAX_DEVICES_EXCEEDED");
  std::set<std::string_view> seen;
  for (const auto& p : layout.placements)
    if (p.device_id.empty() || !seen.insert(p.device_id).second) return base::fail("ERR_LAYOUT_DEVICE_IDENTITY_INVALID");
  for (auto side : {EdgeDirection::Left, EdgeDirection::Right, EdgeDirection::Top, EdgeDirection::Bottom}) {
    std::vector<uint64_t> orders;
    for (const auto& p : layout.placements)
      if (p.direction == side) orders.push_back(p.order);
    if (orders.size() > side_capacity) return base::fail("ERR_LAYOUT_SIDE_CAPACITY_EXCEEDED");
    std::sort(orders.begin(), orders.end());
    for (size_t k = 0; k < orders.size(); ++k)
      if (orders[k] != k) return base::fail("ERR_LAYOUT_ORDER_DISCONTINUOUS");
  }
  return {};
}

}  // namespace danvelo::sharing
