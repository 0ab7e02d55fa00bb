#pragma once
// The placed computers as the core keeps them: the slots on the four sides of the local screen (at
// most four a side), the side each computer was last placed on, the computers the user
// disconnected on purpose, and where each placed computer last proved itself. `imported` records
// that a page handed over what its own storage held.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "sharing/edge_layout.h"

namespace danvelo::placement {

using sharing::EdgeDirection;
using sharing::EdgeLayout;
using sharing::EdgePlacement;

// The addresses ("ip:port") a placed device last proved itself at, newest first.
inline constexpr size_t kMaxProvenAddresses = 4;

struct PlacedComputer {
  std::string id;  // the page's slot id
  std::string name;
  std::string platform;  // "windows", "macos", "linux" or "unknown"
  std::optional<std::string> device_id;
  std::optional<std::string> discovery_id;
  // Where the device last proved itself in an authenticated session, newest first; kept by the
  // core, whatever a page sends.
  std::vector<std::string> proven_addresses;
  bool operator==(const PlacedComputer&) const = default;
};

struct Placements {
  std::map<EdgeDirection, std::vector<PlacedComputer>> slots;  // every side present, in order
  std::map<std::string, EdgeDirection> preferred;              // slot or device key -> side
  std::set<std::string> disconnected;                          // device or discovery ids, lower case
  bool imported = false;
  bool operator==(const Placements&) const = default;
};

Placements empty_placements();

// {"slots": {"top": [...], ...}, "preferred": {...}, "disconnected": [...]}: the page's form and
// the file's. Read entry by entry: a card, a side, a preferred side or a disconnect that cannot be
// used is dropped alone and named in `dropped` ("slots.left[2]: a card needs an id").
struct PlacementsRead {
  Placements value;
  std::vector<std::string> dropped;
};
// Fails only for what is not an object.
base::Result<PlacementsRead> read_placement_entries(const base::json::Value& v);
// The page's form, strictly: anything dropped refuses the whole.
base::Result<Placements> read_placements(const base::json::Value& v);
base::json::Value placements_json(const Placements& p);

// The layout the sharing service runs: every placed computer with a device id, in side order.
EdgeLayout layout_of(const Placements& p, uint64_t revision);

// Whether `device_id` (or `discovery_id`) is placed / was disconnected by the user.
bool is_placed(const Placements& p, std::string_view device_id);
bool is_disconnected(const Placements& p, std::string_view device_id, std::string_view discovery_id = {});

// Moves `address` to the front of the proven addresses of every card of `device_id`, keeping at
// most kMaxProvenAddresses. False when nothing changed (not placed, already first, not "ip:port").
bool note_proven_address(Placements& p, std::string_view device_id, std::string_view address);
std::vector<std::string> proven_addresses_of(const Placements& p, std::string_view device_id);
// Gives each card of `next` the proven addresses its device has in `current`.
void keep_proven_addresses(Placements& next, const Placements& current);

// Keeps `controller` on `side` (the side the pointer entered from): moved there when placed
// elsewhere, added when not placed; only one card for it. False when nothing changed.
bool keep_controller_on_side(Placements& p, const PlacedComputer& controller, EdgeDirection side);

}  // namespace danvelo::placement
