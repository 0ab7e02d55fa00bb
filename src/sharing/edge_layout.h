#pragma once
// The edge layout: which peer device sits beside which side of the local desktop, in which
// order along that side. Its JSON reader and its validation rules.
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "sharing/geometry.h"

namespace danvelo::sharing {

inline constexpr uint64_t kLayoutMaxDevices = 32;
inline constexpr uint64_t kLayoutSideCapacity = 4;
inline constexpr uint64_t kLayoutMaxRevision = 9'007'199'254'740'991ULL;  // 2^53 - 1

struct EdgePlacement {
  std::string device_id;
  EdgeDirection direction = EdgeDirection::Left;
  uint64_t order = 0;  // along the side: top to bottom for left/right, left to right for top/bottom
  bool operator==(const EdgePlacement&) const = default;
};

struct EdgeLayout {
  uint64_t revision = 0;
  std::vector<EdgePlacement> placements;
  bool operator==(const EdgeLayout&) const = default;
};

// Object form {revision, placements} (any key order; unknown, repeated and missing keys refused)
// or the array form [revision, placements]; a placement likewise {deviceId, direction, order} or
// [deviceId, direction, order].
base::Result<EdgeLayout> read_edge_layout(const base::json::Value& v);
base::Result<EdgePlacement> read_edge_placement(const base::json::Value& v);
base::Result<EdgeDirection> read_edge_direction(const base::json::Value& v);

base::json::Value edge_layout_json(const EdgeLayout& layout);

// Nothing, or the first failing rule's code (ERR_LAYOUT_...).
base::Status validate_edge_layout(const EdgeLayout& layout, uint64_t max_devices, uint64_t side_capacity);

}  // namespace danvelo::sharing
