#include "placement/placement_store.h"

#include <fmt/format.h>

#include "diagnostics/log.h"
#include "platform/files.h"

namespace danvelo::placement {
namespace {

namespace json = base::json;
constexpr const char* kLogTarget = "placements";
// The dropped entries a log line names; the rest are counted.
constexpr size_t kNamedDrops = 8;

void log(std::string line) { diagnostics::log_line(kLogTarget, std::move(line)); }

// Moves `path` aside as "{path}.{what}-{millis}" (with "-{n}" when taken); the new name's file
// name, or why not.
base::Result<std::string> set_aside(const std::filesystem::path& path, std::string_view what, const base::Clock& clock) {
  auto aside = platform::set_aside(path, what, clock.unix_millis());
  if (!aside) return base::fail(aside.error());
  return aside->filename().string();
}

std::string named_drops(const std::vector<std::string>& dropped) {
  std::string out;
  for (size_t i = 0; i < dropped.size() && i < kNamedDrops; ++i) out += (i ? "; " : "") + dropped[i];
  if (dropped.size() > kNamedDrops) out += fmt::format("; and {} more", dropped.size() - kNamedDrops);
  return out;
}

std::string file_text(const Placements& p) {
  json::Value file = placements_json(p);
  file["schema_version"] = kPlacementsSchemaVersion;
  return json::dump_pretty(file);
}

// What the file holds: its entries, or why none can be used (`newer`: a later version's file).
struct FileRead {
  std::optional<PlacementsRead> read;
  std::string unreadable;
  bool newer = false;
};

FileRead read_file_entries(const std::filesystem::path& path) {
  std::error_code ec;
  const auto type = std::filesystem::symlink_status(path, ec).type();
  if (ec) return {std::nullopt, ec.message()};
  if (type == std::filesystem::file_type::directory) return {std::nullopt, "a folder is in the way"};
  if (type != std::filesystem::file_type::regular && type != std::filesystem::file_type::symlink) return {std::nullopt, "not a file"};
  auto text = platform::read_file(path);
  if (!text) return {std::nullopt, text.error()};
  auto parsed = json::parse_strict(*text);
  if (!parsed) return {std::nullopt, "not JSON: " + parsed.error()};
  if (!parsed->is_object()) return {std::nullopt, "not a JSON object"};
  if (auto it = parsed->find("schema_version"); it != parsed->end()) {
    if (!it->is_number_unsigned()) return {std::nullopt, "schema_version is not a version"};
    if (it->get<uint64_t>() > kPlacementsSchemaVersion)
      return {std::nullopt, fmt::format("schema_version {} is newer than {}", it->get<uint64_t>(), kPlacementsSchemaVersion), true};
  }
  auto read = read_placement_entries(*parsed);
  if (!read) return {std::nullopt, read.error()};
  return {std::move(*read), {}};
}

}  // namespace

Placements PlacementStore::snapshot() {
  auto guard = state_.lock();
  if (!guard) return empty_placements();
  return (*guard)->value;
}

PlacementStore::Report PlacementStore::report() {
  auto guard = state_.lock();
  if (!guard) return Report{empty_placements(), "ERR_PLACEMENTS_LOCKED", 0};
  return Report{(*guard)->value, (*guard)->not_kept, (*guard)->revision};
}

std::string PlacementStore::not_kept() {
  auto guard = state_.lock();
  if (!guard) return "ERR_PLACEMENTS_LOCKED";
  return (*guard)->not_kept;
}

base::Status PlacementStore::write(State& s, const Placements& p) {
  if (!s.in_the_way.empty()) {
    std::error_code ec;
    if (std::filesystem::symlink_status(path_, ec).type() != std::filesystem::file_type::not_found) {
      auto aside = set_aside(path_, s.in_the_way, *clock_);
      if (!aside) return base::fail("ERR_PLACEMENTS_NOT_SAVED: the placements file in the way could not be moved aside: " + aside.error());
      log(fmt::format("event=placements_set_aside kept_as={}", *aside));
    }
    s.in_the_way.clear();
  }
  if (auto st = platform::write_file_atomic(path_, file_text(p), 0600); !st) return base::fail("ERR_PLACEMENTS_NOT_SAVED: " + st.error());
  return {};
}

base::Status PlacementStore::replace(Placements next) {
  auto changed = update([&](Placements& p) {
    p = std::move(next);
    return true;
  });
  if (!changed) return base::fail(changed.error());
  return {};
}

bool PlacementStore::save_again() {
  auto guard = state_.lock();
  if (!guard) return false;
  if ((*guard)->not_kept.empty()) return true;
  auto st = write(**guard, (*guard)->value);
  if (!st) {
    (*guard)->not_kept = st.error();
    return false;
  }
  (*guard)->not_kept.clear();
  log("event=placements_saved_again");
  return true;
}

json::Value store_json(PlacementStore& store) {
  PlacementStore::Report now = store.report();
  json::Value out = placements_json(now.value);
  out["statusRevision"] = now.revision;
  if (!now.not_kept.empty()) out["notKept"] = now.not_kept;
  if (const auto& p = store.problem()) {
    json::Value problem{{"kind", p->kind}, {"detail", p->detail}, {"at", p->at_millis}};
    if (!p->kept_as.empty()) problem["keptAs"] = p->kept_as;
    out["problem"] = std::move(problem);
  }
  return out;
}

base::Result<std::shared_ptr<PlacementStore>> load_placement_store(const std::filesystem::path& data_dir, const base::Clock& clock) {
  const std::filesystem::path path = data_dir / kPlacementsFile;
  platform::remove_write_leftovers(path);
  std::error_code ec;
  const auto type = std::filesystem::symlink_status(path, ec).type();
  if (!ec && type == std::filesystem::file_type::not_found)
    return std::make_shared<PlacementStore>(path, empty_placements(), std::nullopt, std::string(), clock);

  FileRead file = read_file_entries(path);
  if (file.read && file.read->dropped.empty()) return std::make_shared<PlacementStore>(path, std::move(file.read->value), std::nullopt, std::string(), clock);

  // Something of it cannot be used: the file as it was goes aside before anything is written.
  const bool damaged = file.read.has_value();
  PlacementsProblem problem{damaged ? "damaged" : file.newer ? "newer" : "unreadable",
                            damaged ? named_drops(file.read->dropped) : file.unreadable, {}, clock.unix_millis()};
  const std::string aside_as = file.newer ? "newer" : "damaged";
  auto aside = set_aside(path, aside_as, clock);
  if (aside) problem.kept_as = *aside;
  if (damaged)
    log(fmt::format("event=placements_entries_dropped count={} dropped={} {}", file.read->dropped.size(), problem.detail,
                    aside ? "kept_as=" + *aside : "left_in_place=true set_aside_error=" + aside.error()));
  else
    log(fmt::format("event=placements_unreadable error={} {} placed=none", problem.detail,
                    aside ? "kept_as=" + *aside : "left_in_place=true set_aside_error=" + aside.error()));
  Placements start = damaged ? std::move(file.read->value) : empty_placements();
  auto store = std::make_shared<PlacementStore>(path, start, problem, aside ? std::string() : aside_as, clock);
  // The intact entries are written back at once (a newer file is never written over: it went
  // aside, or stays in the way of every write).
  if (damaged) (void)store->hold([](Placements&) { return true; });
  return store;
}

}  // namespace danvelo::placement
