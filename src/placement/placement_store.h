#pragma once
// The placed computers, kept by the core in "placements.json" in the data folder: the slots on
// the four sides of the local screen (at most four a side), the side each computer was last
// placed on, and the computers the user disconnected on purpose. Written whole and private; a
// file that cannot be read is moved aside (never deleted), said in the log, and an empty store
// takes its place. `imported` records that a page handed over what its own storage held.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/poisonable_mutex.h"
#include "base/result.h"
#include "sharing/edge_layout.h"

namespace danvelo::placement {

using sharing::EdgeDirection;
using sharing::EdgeLayout;
using sharing::EdgePlacement;

inline constexpr const char* kPlacementsFile = "placements.json";
inline constexpr uint64_t kPlacementsSchemaVersion = 1;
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

// {"slots": {"top": [...], ...}, "preferred": {...}, "disconnected": [...]}: the page's form.
// Unknown sides and entries without an id are refused, as are more than four on a side.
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

class PlacementStore {
 public:
  PlacementStore(std::filesystem::path path, Placements initial) : path_(std::move(path)), value_(std::move(initial)) {}
  const std::filesystem::path& path() const { return path_; }
  Placements snapshot();
  // Writes the new value whole before it is seen; unchanged on a failed write.
  base::Status replace(Placements next);
  // Applies `change` and writes; false from `change`: nothing to write.
  template <class F>
  base::Result<bool> update(F&& change) {
    auto guard = value_.lock();
    if (!guard) return base::fail("ERR_PLACEMENTS_LOCKED");
    Placements next = **guard;
    if (!change(next)) return false;
    if (auto st = write(next); !st) return base::fail(st.error());
    **guard = std::move(next);
    return true;
  }

 private:
  base::Status write(const Placements& p) const;
  std::filesystem::path path_;
  base::PoisonableMutex<Placements> value_;
};

// Loads the store of `data_dir`; a damaged file is moved aside as "placements.json.damaged-{millis}".
base::Result<std::shared_ptr<PlacementStore>> load_placement_store(const std::filesystem::path& data_dir,
                                                                   const base::Clock& clock = base::system_clock());

}  // namespace danvelo::placement
