#pragma once
// The placed computers' file, "placements.json" in the data folder, written whole and private.
// It is read entry by entry: what cannot be used is dropped alone and said, and the file as it was
// is kept beside ("placements.json.damaged-{millis}"); a file of a newer version is kept aside
// ("placements.json.newer-{millis}") and never written over. A file that cannot be read at all
// (a folder in its way, not JSON) is set aside where the folder allows, or left where it is and
// set aside before the next write; the store then starts with nothing placed and says so.
// The store always runs: a change that cannot be written is either refused (`update`) or held in
// memory for the run (`hold`), and a later write saves everything once the folder allows.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/poisonable_mutex.h"
#include "base/result.h"
#include "placement/placements.h"

namespace danvelo::placement {

inline constexpr const char* kPlacementsFile = "placements.json";
inline constexpr uint64_t kPlacementsSchemaVersion = 1;

// What the load found wrong with the file, said once in the log and shown on the page.
struct PlacementsProblem {
  std::string kind;     // "unreadable" (nothing of it used), "damaged" (entries dropped), "newer"
  std::string detail;   // why, or the entries dropped
  std::string kept_as;  // the name of the copy beside, when it was set aside
  uint64_t at_millis = 0;  // when the load found it
  bool operator==(const PlacementsProblem&) const = default;
};

// What a `hold` did: whether it changed anything, and why the file does not hold it (empty: it does).
struct Held {
  bool changed = false;
  std::string not_kept;
};

class PlacementStore {
 public:
  // `in_the_way`: what the file at `path` is set aside as before the first write ("damaged",
  // "newer"); empty: nothing is in the way.
  PlacementStore(std::filesystem::path path, Placements initial, std::optional<PlacementsProblem> problem = std::nullopt,
                 std::string in_the_way = {}, const base::Clock& clock = base::system_clock())
      : path_(std::move(path)), problem_(std::move(problem)), clock_(&clock), state_(State{std::move(initial), {}, std::move(in_the_way)}) {}
  const std::filesystem::path& path() const { return path_; }
  const std::optional<PlacementsProblem>& problem() const { return problem_; }
  Placements snapshot();
  // What the store holds with its revision, which grows with every change in this run.
  struct Report {
    Placements value;
    std::string not_kept;
    uint64_t revision = 0;
  };
  Report report();
  // Why the file does not hold what memory does (a write failed since); empty when it does.
  std::string not_kept();
  // Writes the new value whole before it is seen; unchanged on a failed write.
  base::Status replace(Placements next);
  // Applies `change` and writes; false from `change`: nothing to write. Unchanged on a failed write.
  template <class F>
  base::Result<bool> update(F&& change) {
    auto guard = state_.lock();
    if (!guard) return base::fail("ERR_PLACEMENTS_LOCKED");
    Placements next = (*guard)->value;
    if (!change(next)) return false;
    if (auto st = write(**guard, next); !st) return base::fail(st.error());
    (*guard)->value = std::move(next);
    (*guard)->not_kept.clear();
    ++(*guard)->revision;
    return true;
  }
  // Applies `change` at once, whatever the disk does, and writes what memory then holds.
  template <class F>
  Held hold(F&& change) {
    auto guard = state_.lock();
    if (!guard) return Held{false, "ERR_PLACEMENTS_LOCKED"};
    Placements next = (*guard)->value;
    if (!change(next)) return Held{false, (*guard)->not_kept};
    (*guard)->value = std::move(next);
    ++(*guard)->revision;
    auto st = write(**guard, (*guard)->value);
    (*guard)->not_kept = st ? std::string() : st.error();
    return Held{true, (*guard)->not_kept};
  }
  // Writes what memory holds when the file lags behind it. True when the file holds it now.
  bool save_again();

 private:
  struct State {
    Placements value;
    std::string not_kept;  // the last write's error while the file lags behind `value`
    std::string in_the_way;  // what the unusable file or folder at `path_` is set aside as before a write
    uint64_t revision = 0;
  };
  // Sets aside what is in the way first ("ERR_PLACEMENTS_NOT_SAVED: ..." when either fails).
  base::Status write(State& s, const Placements& p);
  std::filesystem::path path_;
  std::optional<PlacementsProblem> problem_;
  const base::Clock* clock_;
  base::PoisonableMutex<State> state_;
};

// The page's form of what the store holds, with "statusRevision" (the store's revision: of two
// reports the higher holds the later changes), "notKept" (why the file does not hold it) and
// "problem" ({kind, detail, keptAs, at}: what the load found) when there is one.
base::json::Value store_json(PlacementStore& store);

// The store of `data_dir`; never fails: what the file held that could not be used is in
// `problem()` (and the log), and the store starts with what could.
base::Result<std::shared_ptr<PlacementStore>> load_placement_store(const std::filesystem::path& data_dir,
                                                                   const base::Clock& clock = base::system_clock());

}  // namespace danvelo::placement
