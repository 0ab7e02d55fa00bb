#include "placement/placement_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "diagnostics/log.h"
#include "platform/files.h"
#include "transport/session_registration.h"

namespace danvelo::placement {
namespace {

namespace json = base::json;
constexpr const char* kLogTarget = "placements";
constexpr EdgeDirection kSides[] = {EdgeDirection::Top, EdgeDirection::Bottom, EdgeDirection::Left, EdgeDirection::Right};

std::optional<EdgeDirection> side_named(std::string_view name) {
  for (auto side : kSides)
    if (name == edge_direction_name(side)) return side;
  return std::nullopt;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::string> optional_text(const json::Value& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

bool is_socket_address(std::string_view text) { return transport::parse_socket_address_ip(text).has_value(); }

// A list that is not one reads as empty; an entry that is not "ip:port" is dropped alone.
std::vector<std::string> read_proven_addresses(const json::Value& o) {
  std::vector<std::string> out;
  auto it = o.find("provenAddresses");
  if (it == o.end() || !it->is_array()) return out;
  for (const auto& a : *it) {
    if (out.size() == kMaxProvenAddresses) break;
    if (!a.is_string() || !is_socket_address(a.get<std::string>())) continue;
    if (std::ranges::find(out, a.get<std::string>()) == out.end()) out.push_back(a.get<std::string>());
  }
  return out;
}

base::Result<PlacedComputer> read_computer(const json::Value& v) {
  if (!v.is_object()) return base::fail("ERR_PLACEMENTS_INVALID: a slot must be an object");
  auto id = optional_text(v, "id");
  if (!id) return base::fail("ERR_PLACEMENTS_INVALID: a slot needs an id");
  PlacedComputer c{*id, optional_text(v, "name").value_or(""), optional_text(v, "platform").value_or("unknown"),
                   optional_text(v, "deviceId"), optional_text(v, "discoveryId"), read_proven_addresses(v)};
  if (c.platform != "windows" && c.platform != "macos" && c.platform != "linux") c.platform = "unknown";
  return c;
}

// Any id the two share, compared without case.
bool same_computer(const PlacedComputer& a, const PlacedComputer& b) {
  auto ids = [](const PlacedComputer& c) {
    std::vector<std::string> out{lower(c.id)};
    if (c.device_id) out.push_back(lower(*c.device_id));
    if (c.discovery_id) out.push_back(lower(*c.discovery_id));
    return out;
  };
  for (const auto& x : ids(a))
    for (const auto& y : ids(b))
      if (x == y) return true;
  return false;
}

// A name beside `path` that does not exist yet: "{path}.damaged-{millis}", "-{n}" added when taken.
std::filesystem::path aside_path(const std::filesystem::path& path, uint64_t millis) {
  std::filesystem::path base = path;
  base += fmt::format(".damaged-{}", millis);
  std::filesystem::path candidate = base;
  std::error_code ec;
  for (int n = 1; std::filesystem::exists(candidate, ec); ++n) {
    candidate = base;
    candidate += fmt::format("-{}", n);
  }
  return candidate;
}

}  // namespace

Placements empty_placements() {
  Placements p;
  for (auto side : kSides) p.slots[side];
  return p;
}

base::Result<Placements> read_placements(const json::Value& v) {
  if (!v.is_object()) return base::fail("ERR_PLACEMENTS_INVALID: expected an object");
  Placements p = empty_placements();
  if (auto it = v.find("slots"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return base::fail("ERR_PLACEMENTS_INVALID: slots must be an object");
    for (const auto& [name, list] : it->items()) {
      auto side = side_named(name);
      if (!side) return base::fail("ERR_PLACEMENTS_INVALID: unknown side " + name);
      if (!list.is_array()) return base::fail("ERR_PLACEMENTS_INVALID: a side must be a list");
      if (list.size() > sharing::kLayoutSideCapacity) return base::fail("ERR_PLACEMENTS_INVALID: more than four on a side");
      for (const auto& item : list) {
        auto c = read_computer(item);
        if (!c) return base::fail(c.error());
        p.slots[*side].push_back(std::move(*c));
      }
    }
  }
  if (auto it = v.find("preferred"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return base::fail("ERR_PLACEMENTS_INVALID: preferred must be an object");
    for (const auto& [key, side] : it->items()) {
      auto s = side.is_string() ? side_named(side.get<std::string>()) : std::nullopt;
      if (!s) return base::fail("ERR_PLACEMENTS_INVALID: preferred side of " + key);
      p.preferred[key] = *s;
    }
  }
  if (auto it = v.find("disconnected"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return base::fail("ERR_PLACEMENTS_INVALID: disconnected must be a list");
    for (const auto& id : *it) {
      if (!id.is_string() || id.get<std::string>().empty()) return base::fail("ERR_PLACEMENTS_INVALID: a disconnected id must be text");
      p.disconnected.insert(lower(id.get<std::string>()));
    }
  }
  if (auto it = v.find("imported"); it != v.end() && it->is_boolean()) p.imported = it->get<bool>();
  size_t total = 0;
  for (const auto& [side, list] : p.slots) total += list.size();
  if (total > sharing::kLayoutMaxDevices) return base::fail("ERR_PLACEMENTS_INVALID: too many computers");
  return p;
}

json::Value placements_json(const Placements& p) {
  json::Value slots = json::Value::object();
  for (auto side : kSides) {
    json::Value list = json::Value::array();
    if (auto it = p.slots.find(side); it != p.slots.end()) {
      for (const auto& c : it->second) {
        json::Value item{{"id", c.id}, {"name", c.name}, {"platform", c.platform}};
        if (c.device_id) item["deviceId"] = *c.device_id;
        if (c.discovery_id) item["discoveryId"] = *c.discovery_id;
        if (!c.proven_addresses.empty()) item["provenAddresses"] = c.proven_addresses;
        list.push_back(std::move(item));
      }
    }
    slots[edge_direction_name(side)] = std::move(list);
  }
  json::Value preferred = json::Value::object();
  for (const auto& [key, side] : p.preferred) preferred[key] = edge_direction_name(side);
  json::Value disconnected = json::Value::array();
  for (const auto& id : p.disconnected) disconnected.push_back(id);
  return json::Value{{"slots", std::move(slots)}, {"preferred", std::move(preferred)}, {"disconnected", std::move(disconnected)},
                     {"imported", p.imported}};
}

EdgeLayout layout_of(const Placements& p, uint64_t revision) {
  EdgeLayout layout{revision, {}};
  std::set<std::string> seen;
  for (auto side : kSides) {
    auto it = p.slots.find(side);
    if (it == p.slots.end()) continue;
    uint64_t order = 0;
    for (const auto& c : it->second) {
      if (!c.device_id || !seen.insert(*c.device_id).second) continue;
      layout.placements.push_back(EdgePlacement{*c.device_id, side, order++});
    }
  }
  return layout;
}

bool is_placed(const Placements& p, std::string_view device_id) {
  for (const auto& [side, list] : p.slots)
    for (const auto& c : list)
      if (c.device_id && lower(*c.device_id) == lower(device_id)) return true;
  return false;
}

bool is_disconnected(const Placements& p, std::string_view device_id, std::string_view discovery_id) {
  return (!device_id.empty() && p.disconnected.contains(lower(device_id))) ||
         (!discovery_id.empty() && p.disconnected.contains(lower(discovery_id)));
}

bool note_proven_address(Placements& p, std::string_view device_id, std::string_view address) {
  if (device_id.empty() || !is_socket_address(address)) return false;
  bool changed = false;
  for (auto& [side, list] : p.slots)
    for (auto& c : list) {
      if (!c.device_id || lower(*c.device_id) != lower(device_id)) continue;
      auto& known = c.proven_addresses;
      if (!known.empty() && known.front() == address) continue;
      std::erase(known, address);
      known.insert(known.begin(), std::string(address));
      if (known.size() > kMaxProvenAddresses) known.resize(kMaxProvenAddresses);
      changed = true;
    }
  return changed;
}

std::vector<std::string> proven_addresses_of(const Placements& p, std::string_view device_id) {
  for (const auto& [side, list] : p.slots)
    for (const auto& c : list)
      if (c.device_id && !device_id.empty() && lower(*c.device_id) == lower(device_id)) return c.proven_addresses;
  return {};
}

void keep_proven_addresses(Placements& next, const Placements& current) {
  for (auto& [side, list] : next.slots)
    for (auto& c : list) c.proven_addresses = c.device_id ? proven_addresses_of(current, *c.device_id) : std::vector<std::string>{};
}

bool keep_controller_on_side(Placements& p, const PlacedComputer& controller, EdgeDirection side) {
  const Placements before = p;
  auto& target = p.slots[side];
  std::optional<size_t> at;  // where it sits on the entry side
  for (size_t i = 0; i < target.size() && !at; ++i)
    if (same_computer(target[i], controller)) at = i;
  PlacedComputer entry = controller;  // the card it has, where it has one
  bool found = false;
  for (const auto& [s, list] : before.slots)
    for (const auto& c : list)
      if (!found && same_computer(c, controller)) {
        entry = c;
        found = true;
      }
  if (!entry.device_id) entry.device_id = controller.device_id;
  for (auto& [s, list] : p.slots) std::erase_if(list, [&](const PlacedComputer& c) { return same_computer(c, controller); });
  if (at) {
    entry = before.slots.at(side)[*at];
    if (!entry.device_id) entry.device_id = controller.device_id;
    target.insert(target.begin() + static_cast<std::ptrdiff_t>(std::min(*at, target.size())), entry);
  } else if (target.size() < sharing::kLayoutSideCapacity) {
    target.push_back(entry);
  } else {
    p = before;  // a full side keeps its cards
    return false;
  }
  if (p.slots == before.slots) return false;
  p.preferred[lower(controller.device_id.value_or(controller.id))] = side;
  return true;
}

Placements PlacementStore::snapshot() {
  auto guard = value_.lock();
  if (!guard) return empty_placements();
  return **guard;
}

base::Status PlacementStore::write(const Placements& p) const {
  json::Value file = placements_json(p);
  file["schema_version"] = kPlacementsSchemaVersion;
  return platform::write_file_atomic(path_, json::dump_pretty(file), 0600);
}

base::Status PlacementStore::replace(Placements next) {
  auto guard = value_.lock();
  if (!guard) return base::fail("ERR_PLACEMENTS_LOCKED");
  if (auto st = write(next); !st) return st;
  **guard = std::move(next);
  return {};
}

base::Result<std::shared_ptr<PlacementStore>> load_placement_store(const std::filesystem::path& data_dir, const base::Clock& clock) {
  const std::filesystem::path path = data_dir / kPlacementsFile;
  platform::remove_write_leftovers(path);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    if (ec && ec != std::errc::no_such_file_or_directory) return base::fail(ec.message());
    return std::make_shared<PlacementStore>(path, empty_placements());
  }
  auto text = platform::read_file(path);
  if (!text) return base::fail(text.error());
  auto parsed = json::parse_strict(*text);
  base::Result<Placements> read = parsed ? read_placements(*parsed) : base::Result<Placements>(base::fail(parsed.error()));
  if (read && parsed->contains("schema_version") && (*parsed)["schema_version"] != kPlacementsSchemaVersion)
    read = base::fail("unsupported schema_version");
  if (!read) {
    const auto aside = aside_path(path, clock.unix_millis());
    std::filesystem::rename(path, aside, ec);
    if (ec) return base::fail(fmt::format("placements file unreadable ({}) and could not be moved aside: {}", read.error(), ec.message()));
    diagnostics::log_line(kLogTarget, fmt::format("event=placements_damaged error={} kept_as={}", read.error(), aside.filename().string()));
    return std::make_shared<PlacementStore>(path, empty_placements());
  }
  return std::make_shared<PlacementStore>(path, std::move(*read));
}

}  // namespace danvelo::placement
