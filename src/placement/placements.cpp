#include "placement/placements.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "transport/session_registration.h"

namespace danvelo::placement {
namespace {

namespace json = base::json;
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

// A key of the file as a dropped entry names it: at most 40 bytes, cut at a character boundary.
std::string shown(std::string_view key) {
  constexpr size_t kMax = 40;
  if (key.size() <= kMax) return std::string(key);
  size_t n = kMax;
  while (n > 0 && (static_cast<unsigned char>(key[n]) & 0xC0) == 0x80) --n;
  return std::string(key.substr(0, n)) + "…";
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

}  // namespace

Placements empty_placements() {
  Placements p;
  for (auto side : kSides) p.slots[side];
  return p;
}

base::Result<PlacementsRead> read_placement_entries(const json::Value& v) {
  if (!v.is_object()) return base::fail("ERR_PLACEMENTS_INVALID: expected an object");
  PlacementsRead out{empty_placements(), {}};
  Placements& p = out.value;
  auto drop = [&](std::string what) { out.dropped.push_back(std::move(what)); };
  size_t total = 0;
  if (auto it = v.find("slots"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) drop("slots: not an object");
    else
      for (const auto& [name, list] : it->items()) {
        auto side = side_named(name);
        if (!side) {
          drop(fmt::format("slots.{}: not a side", shown(name)));
          continue;
        }
        if (!list.is_array()) {
          drop(fmt::format("slots.{}: not a list", name));
          continue;
        }
        for (size_t i = 0; i < list.size(); ++i) {
          auto c = read_computer(list[i]);
          if (!c) drop(fmt::format("slots.{}[{}]: {}", name, i, c.error().substr(c.error().find(": ") + 2)));
          else if (p.slots[*side].size() == sharing::kLayoutSideCapacity || total == sharing::kLayoutMaxDevices)
            drop(fmt::format("slots.{}[{}]: more than four on a side", name, i));
          else {
            p.slots[*side].push_back(std::move(*c));
            ++total;
          }
        }
      }
  }
  if (auto it = v.find("preferred"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) drop("preferred: not an object");
    else
      for (const auto& [key, side] : it->items()) {
        auto s = side.is_string() ? side_named(side.get<std::string>()) : std::nullopt;
        if (!s) drop(fmt::format("preferred.{}: not a side", shown(key)));
        else p.preferred[key] = *s;
      }
  }
  if (auto it = v.find("disconnected"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) drop("disconnected: not a list");
    else
      for (size_t i = 0; i < it->size(); ++i) {
        const auto& id = (*it)[i];
        if (!id.is_string() || id.get<std::string>().empty()) drop(fmt::format("disconnected[{}]: not an id", i));
        else p.disconnected.insert(lower(id.get<std::string>()));
      }
  }
  if (auto it = v.find("imported"); it != v.end() && it->is_boolean()) p.imported = it->get<bool>();
  return out;
}

base::Result<Placements> read_placements(const json::Value& v) {
  auto read = read_placement_entries(v);
  if (!read) return base::fail(read.error());
  if (!read->dropped.empty()) return base::fail("ERR_PLACEMENTS_INVALID: " + read->dropped.front());
  return std::move(read->value);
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

}  // namespace danvelo::placement
