// The placed computers kept in the data folder: read back after a restart, a damaged file read
// entry by entry with its original kept beside, a read-only folder that holds nothing new, the
// controller kept on the side the pointer entered from with a single card, and the proven
// addresses of each placed computer.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/clock.h"
#include "diagnostics/log.h"
#include "platform/files.h"
#include "placement/placement_store.h"
#include "support/own_mounts.h"
#include "support/temp_dir.h"

namespace danvelo::placement {
namespace {

namespace json = base::json;
using ::danvelo::testing::TempDir;

json::Value page_form() {
  return *json::parse_strict(R"J({
    "slots": {"left": [{"id": "s1", "name": "Bravo", "platform": "linux", "deviceId": "dev-b", "discoveryId": "disc-b"}],
              "top": [{"id": "s2", "name": "Charlie", "platform": "windows", "deviceId": "dev-c"},
                      {"id": "s3", "name": "Delta, not paired yet"}]},
    "preferred": {"dev-b": "left"},
    "disconnected": ["DEV-C"]})J");
}

TEST(PlacementStore, SurvivesARestartAndGivesTheLayout) {
  TempDir dir;
  auto store = *load_placement_store(dir.path());
  EXPECT_EQ(store->snapshot(), empty_placements());
  auto read = read_placements(page_form());
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(store->replace(*read));
  store.reset();

  auto again = load_placement_store(dir.path());
  ASSERT_TRUE(again);
  const Placements p = (*again)->snapshot();
  EXPECT_EQ(p, *read);
  EXPECT_TRUE(is_disconnected(p, "dev-c"));
  EXPECT_FALSE(is_disconnected(p, "dev-b", "disc-b"));
  EXPECT_TRUE(is_placed(p, "DEV-B"));
  const EdgeLayout layout = layout_of(p, 7);
  ASSERT_EQ(layout.placements.size(), 2u) << "the slot without a device id is not in the layout";
  EXPECT_EQ(layout.placements[0], (EdgePlacement{"dev-c", EdgeDirection::Top, 0}));
  EXPECT_EQ(layout.placements[1], (EdgePlacement{"dev-b", EdgeDirection::Left, 0}));
  EXPECT_EQ(std::filesystem::status(dir.path() / kPlacementsFile).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Every report carries the store's revision, which grows with each change and only then, so the
// page can drop a report that arrives after a newer one.
TEST(PlacementStore, EachChangeRaisesTheRevisionOfItsReports) {
  TempDir dir;
  auto store = *load_placement_store(dir.path());
  auto disconnect = [](std::string id) { return [id](Placements& p) { return p.disconnected.insert(id).second; }; };
  struct Case {
    const char* name;
    std::function<void(PlacementStore&)> act;
    uint64_t revision;
  };
  const std::vector<Case> cases{
      {"an update that changes nothing", [&](PlacementStore& s) { (void)s.update([](Placements&) { return false; }); }, 0},
      {"an update", [&](PlacementStore& s) { (void)s.update(disconnect("dev-b")); }, 1},
      {"a hold that changes nothing", [&](PlacementStore& s) { (void)s.hold(disconnect("dev-b")); }, 1},
      {"a hold", [&](PlacementStore& s) { (void)s.hold(disconnect("dev-c")); }, 2},
      {"a replace", [&](PlacementStore& s) { (void)s.replace(empty_placements()); }, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.act(*store);
    EXPECT_EQ(store->report().revision, c.revision);
    EXPECT_EQ(store_json(*store)["statusRevision"].get<uint64_t>(), c.revision);
  }
}

// What a placements file holds, in short: "side:ids ..." then "| disconnected ids".
std::string summary(const Placements& p) {
  std::string out;
  const json::Value now = placements_json(p);
  for (const char* side : {"top", "bottom", "left", "right"}) {
    std::string ids;
    for (const auto& e : now["slots"][side]) ids += (ids.empty() ? "" : ",") + e["id"].get<std::string>();
    if (!ids.empty()) out += (out.empty() ? "" : " ") + std::string(side) + ":" + ids;
  }
  out += " |";
  for (const auto& id : p.disconnected) out += " " + id;
  return out;
}

// The set-aside copies beside the file, by their kind ("damaged", "newer").
std::vector<std::filesystem::path> set_aside(const std::filesystem::path& dir, const std::string& kind) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with(std::string(kPlacementsFile) + "." + kind + "-")) out.push_back(e.path());
  return out;
}

constexpr const char* kIntact = R"J({"schema_version": 1,
  "slots": {"left": [{"id": "b", "deviceId": "dev-b"}], "right": [{"id": "c", "deviceId": "dev-c"}]},
  "preferred": {"dev-b": "left"}, "disconnected": ["dev-c"]})J";

std::string repeat(std::string_view text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

std::string with(std::string_view from, std::string_view to) {
  std::string text = kIntact;
  text.replace(text.find(from), from.size(), to);
  return text;
}

// Each damaged form: what is kept, what is said, what is set aside, and what the file then holds.
TEST(PlacementStore, ADamagedFileKeepsWhatIsIntactAndTheOriginalBeside) {
  struct Case {
    const char* name;
    std::string text;  // empty with `folder`: a folder in the way
    const char* kind;  // the problem said; "" for none
    const char* kept;  // summary() of what the store starts with
    std::string said;  // in the problem's detail
    bool folder = false;
  };
  const std::vector<Case> table{
      {"intact", kIntact, "", "left:b right:c | dev-c", ""},
      {"emptied", "", "unreadable", " |", "not JSON"},
      {"halved", std::string(kIntact).substr(0, std::string(kIntact).size() / 2), "unreadable", " |", "not JSON"},
      {"not an object", "[]", "unreadable", " |", "not a JSON object"},
      {"a schema_version that is not one", with("\"schema_version\": 1", "\"schema_version\": \"x\""), "unreadable", " |",
       "schema_version"},
      {"a flipped byte in a side", with("\"right\"", "\"rig t\""), "damaged", "left:b | dev-c", "slots.rig t: not a side"},
      {"a card without an id", with("{\"id\": \"b\", ", "{\"deviceId\": \"dev-x\"}, {\"id\": \"b\", "), "damaged",
       "left:b right:c | dev-c", "slots.left[0]: a slot needs an id"},
      {"a card that is not an object", with("[{\"id\": \"c\"", "[7, {\"id\": \"c\""), "damaged", "left:b right:c | dev-c",
       "slots.right[0]: a slot must be an object"},
      {"five on a side",
       with("[{\"id\": \"b\", \"deviceId\": \"dev-b\"}]",
            "[{\"id\": \"b\"}, {\"id\": \"b2\"}, {\"id\": \"b3\"}, {\"id\": \"b4\"}, {\"id\": \"b5\"}]"),
       "damaged", "left:b,b2,b3,b4 right:c | dev-c", "slots.left[4]: more than four on a side"},
      {"a side that is not a list", with("[{\"id\": \"c\", \"deviceId\": \"dev-c\"}]", "{}"), "damaged", "left:b | dev-c",
       "slots.right: not a list"},
      {"slots that are not an object", with("\"slots\": {", "\"slots\": 3, \"x\": {"), "damaged", " | dev-c",
       "slots: not an object"},
      {"a preferred side unknown", with("\"dev-b\": \"left\"", "\"dev-b\": \"middle\""), "damaged", "left:b right:c | dev-c",
       "preferred.dev-b: not a side"},
      {"a long key, named short", with("\"dev-b\": \"left\"", "\"" + repeat("é", 60) + "\": \"middle\""), "damaged",
       "left:b right:c | dev-c", "preferred." + repeat("é", 20) + "…: not a side"},
      {"a disconnect that is not an id", with("[\"dev-c\"]", "[\"dev-c\", 5, \"\"]"), "damaged", "left:b right:c | dev-c",
       "disconnected[1]: not an id; disconnected[2]: not an id"},
      {"disconnects that are not a list", with("[\"dev-c\"]", "\"dev-c\""), "damaged", "left:b right:c |",
       "disconnected: not a list"},
      {"a newer schema", with("\"schema_version\": 1", "\"schema_version\": 2"), "newer", " |", "schema_version 2 is newer"},
      {"a folder in the way", "", "unreadable", " |", "a folder is in the way", true},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.path() / kPlacementsFile;
    if (c.folder) {
      std::filesystem::create_directory(path);
      ASSERT_TRUE(platform::write_file_atomic(path / "inside", "x"));
    } else {
      ASSERT_TRUE(platform::write_file_atomic(path, c.text));
    }
    base::ManualClock clock;
    auto store = load_placement_store(dir.path(), clock);
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(summary((*store)->snapshot()), c.kept);
    const auto& problem = (*store)->problem();
    EXPECT_EQ(problem ? problem->kind : "", c.kind);
    if (!problem) {
      EXPECT_TRUE(set_aside(dir.path(), "damaged").empty());
      continue;
    }
    EXPECT_NE(problem->detail.find(c.said), std::string::npos) << problem->detail;
    EXPECT_EQ(problem->kept_as, fmt::format("{}.{}-{}", kPlacementsFile, problem->kind == "newer" ? "newer" : "damaged", clock.unix_millis()));
    const auto aside = dir.path() / problem->kept_as;
    if (c.folder) EXPECT_TRUE(std::filesystem::exists(aside / "inside")) << "the folder is kept as it was";
    else EXPECT_EQ(*platform::read_file(aside), c.text) << "kept as it was";
    EXPECT_TRUE((*store)->not_kept().empty());
    // What was intact is written back at once; nothing is written over a newer file, or for an
    // unreadable one until there is something to keep.
    EXPECT_EQ(std::filesystem::exists(path), problem->kind == "damaged");
    if (problem->kind == "damaged") {
      auto again = *load_placement_store(dir.path(), clock);
      EXPECT_FALSE(again->problem());
      EXPECT_EQ(summary(again->snapshot()), c.kept);
    }
    const json::Value shown = store_json(**store);
    EXPECT_EQ(shown["problem"]["kind"], problem->kind) << "the page is told";
    EXPECT_NO_THROW((void)json::dump_compact(shown));
  }
}

// A second damaged file keeps the first copy: each set-aside copy has a name of its own.
TEST(PlacementStore, EverySetAsideCopyIsKept) {
  TempDir dir;
  base::ManualClock clock;
  for (const char* text : {"{", "[", "{\"slots\": 1}"}) {
    ASSERT_TRUE(platform::write_file_atomic(dir.path() / kPlacementsFile, text));
    auto store = *load_placement_store(dir.path(), clock);
    ASSERT_TRUE(store->problem());
  }
  EXPECT_EQ(set_aside(dir.path(), "damaged").size(), 3u);
}

// On a read-only folder a damaged file stays where it is and is said; the store starts with what
// it could read; a layout edit is refused and a disconnect holds in memory, saying it is not kept.
// Once the folder allows, the next write sets the original aside first and saves what memory holds.
TEST(PlacementStore, AReadOnlyFolderHoldsForTheRunAndSavesOnceItAllows) {
  TempDir dir;
  const auto path = dir.path() / kPlacementsFile;
  const std::string damaged = with("\"right\"", "\"rig t\"");
  ASSERT_TRUE(platform::write_file_atomic(path, damaged));
  const int rc = ::danvelo::testing::run_with_own_mounts([&] {
    ::danvelo::testing::make_read_only(dir.path());
    base::ManualClock clock;
    auto store = *load_placement_store(dir.path(), clock);
    ASSERT_TRUE(store->problem());
    EXPECT_EQ(store->problem()->kind, "damaged");
    EXPECT_TRUE(store->problem()->kept_as.empty());
    EXPECT_EQ(summary(store->snapshot()), "left:b | dev-c");
    EXPECT_EQ(*platform::read_file(path), damaged) << "left where it is";
    EXPECT_TRUE(store->not_kept().starts_with("ERR_PLACEMENTS_NOT_SAVED")) << "the intact entries wait for a write";

    auto refused = store->update([](Placements& p) {
      p.slots[EdgeDirection::Top].push_back(PlacedComputer{"t", "T", "linux", std::nullopt, std::nullopt, {}});
      return true;
    });
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("ERR_PLACEMENTS_NOT_SAVED")) << refused.error();
    EXPECT_EQ(summary(store->snapshot()), "left:b | dev-c");
    const Held held = store->hold([](Placements& p) { return p.disconnected.insert("dev-b").second; });
    EXPECT_TRUE(held.changed);
    EXPECT_TRUE(held.not_kept.starts_with("ERR_PLACEMENTS_NOT_SAVED")) << held.not_kept;
    EXPECT_TRUE(is_disconnected(store->snapshot(), "dev-b"));
    EXPECT_TRUE(store_json(*store).contains("notKept"));
    EXPECT_FALSE(store->save_again());

    ASSERT_EQ(::umount2(dir.path().c_str(), MNT_DETACH), 0);  // the folder allows it again
    EXPECT_TRUE(store->save_again());
    EXPECT_TRUE(store->not_kept().empty());
    EXPECT_EQ(*platform::read_file(dir.path() / fmt::format("{}.damaged-{}", kPlacementsFile, clock.unix_millis())), damaged);
    auto again = *load_placement_store(dir.path(), clock);
    EXPECT_FALSE(again->problem());
    EXPECT_EQ(summary(again->snapshot()), "left:b | dev-b dev-c");
  });
  if (rc == ::danvelo::testing::kNoOwnMounts) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(rc, 0);
}

TEST(PlacementStore, TheControllerStaysOnTheSideThePointerEnteredFrom) {
  const PlacedComputer alpha{"ctrl", "Alpha", "linux", "dev-a", std::nullopt};
  struct Case {
    const char* name;
    const char* slots;
    EdgeDirection entered;
    bool changed;
    const char* expected;  // side: ids in order
  };
  const std::vector<Case> table{
      {"not placed: added", R"J({})J", EdgeDirection::Left, true, "left:ctrl"},
      {"already there: unchanged", R"J({"left": [{"id": "x", "deviceId": "dev-a"}]})J", EdgeDirection::Left, false, "left:x"},
      {"elsewhere: moved", R"J({"right": [{"id": "x", "deviceId": "dev-a"}], "left": [{"id": "y"}]})J", EdgeDirection::Left, true,
       "left:y,x"},
      {"two cards: one left", R"J({"right": [{"id": "x", "deviceId": "dev-a"}], "top": [{"id": "ctrl"}]})J", EdgeDirection::Top, true,
       "top:ctrl"},
      {"entry side full: left as it was", R"J({"left": [{"id":"a"},{"id":"b"},{"id":"c"},{"id":"d"}], "right": [{"id":"ctrl"}]})J",
       EdgeDirection::Left, false, "left:a,b,c,d right:ctrl"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    auto p = read_placements(json::Value{{"slots", *json::parse_strict(c.slots)}});
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(keep_controller_on_side(*p, alpha, c.entered), c.changed);
    std::string got;
    const json::Value now = placements_json(*p);
    for (const char* side : {"top", "bottom", "left", "right"}) {
      std::string ids;
      for (const auto& e : now["slots"][side]) ids += (ids.empty() ? "" : ",") + e["id"].get<std::string>();
      if (!ids.empty()) got += (got.empty() ? "" : " ") + std::string(side) + ":" + ids;
    }
    EXPECT_EQ(got, c.expected);
  }
}

// The addresses a placed device proved itself at: read entry by entry, newest first, at most four,
// kept across a restart and across the page's saves, written only when they change.
TEST(PlacementStore, ProvenAddressesAreKeptNewestFirst) {
  struct ReadCase {
    const char* name;
    const char* list;
    std::vector<std::string> kept;
  };
  const std::vector<ReadCase> reads{
      {"missing (an older file)", "", {}},
      {"not a list", R"J(, "provenAddresses": "10.0.0.2:24816")J", {}},
      {"a malformed one dropped alone",
       R"J(, "provenAddresses": ["10.0.0.2:24816", 7, "10.0.0.3", "host:1", "[fe80::1]:24816", "10.0.0.2:24816", "fe80::1:24816"])J",
       {"10.0.0.2:24816", "[fe80::1]:24816"}},
      {"more than four: the newest four",
       R"J(, "provenAddresses": ["10.0.0.1:1", "10.0.0.2:2", "10.0.0.3:3", "10.0.0.4:4", "10.0.0.5:5"])J",
       {"10.0.0.1:1", "10.0.0.2:2", "10.0.0.3:3", "10.0.0.4:4"}},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.name);
    auto p = read_placements(*json::parse_strict(std::string(R"J({"slots": {"left": [{"id": "b", "deviceId": "dev-b")J") + c.list + "}]}}"));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(proven_addresses_of(*p, "DEV-B"), c.kept);
  }

  Placements p = *read_placements(*json::parse_strict(R"J({"slots": {"left": [{"id": "b", "deviceId": "dev-b"}], "top": [{"id": "u"}]}})J"));
  struct NoteCase {
    const char* device;
    const char* address;
    bool changed;
    std::vector<std::string> now;
  };
  const std::vector<NoteCase> notes{
      {"dev-b", "10.0.0.1:1", true, {"10.0.0.1:1"}},
      {"dev-b", "10.0.0.1:1", false, {"10.0.0.1:1"}},
      {"dev-b", "10.0.0.2:2", true, {"10.0.0.2:2", "10.0.0.1:1"}},
      {"dev-b", "10.0.0.1:1", true, {"10.0.0.1:1", "10.0.0.2:2"}},
      {"dev-b", "10.0.0.3:3", true, {"10.0.0.3:3", "10.0.0.1:1", "10.0.0.2:2"}},
      {"dev-b", "10.0.0.4:4", true, {"10.0.0.4:4", "10.0.0.3:3", "10.0.0.1:1", "10.0.0.2:2"}},
      {"dev-b", "10.0.0.5:5", true, {"10.0.0.5:5", "10.0.0.4:4", "10.0.0.3:3", "10.0.0.1:1"}},
      {"dev-b", "not an address", false, {"10.0.0.5:5", "10.0.0.4:4", "10.0.0.3:3", "10.0.0.1:1"}},
      {"dev-x", "10.0.0.9:9", false, {"10.0.0.5:5", "10.0.0.4:4", "10.0.0.3:3", "10.0.0.1:1"}},
  };
  for (const auto& c : notes) {
    SCOPED_TRACE(std::string(c.device) + " " + c.address);
    EXPECT_EQ(note_proven_address(p, c.device, c.address), c.changed);
    EXPECT_EQ(proven_addresses_of(p, "dev-b"), c.now);
  }
  EXPECT_TRUE(proven_addresses_of(p, "dev-x").empty()) << "an unplaced device gains nothing";

  TempDir dir;
  auto store = *load_placement_store(dir.path());
  ASSERT_TRUE(store->replace(p));
  EXPECT_EQ(proven_addresses_of((*load_placement_store(dir.path()))->snapshot(), "dev-b"), proven_addresses_of(p, "dev-b"));
}

}  // namespace
}  // namespace danvelo::placement
