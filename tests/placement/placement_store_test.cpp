// The placed computers kept in the data folder: read back after a restart, a damaged file moved
// aside and said, malformed input refused, and the controller kept on the side the pointer
// entered from with a single card.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/clock.h"
#include "diagnostics/log.h"
#include "platform/files.h"
#include "placement/placement_store.h"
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

TEST(PlacementStore, ADamagedFileIsMovedAsideAndSaid) {
  const std::vector<std::pair<const char*, std::string>> table{
      {"not JSON", "{\"slots\": {\"left\": ["},
      {"an unknown side", R"J({"slots": {"middle": []}})J"},
      {"five on a side", R"J({"slots": {"left": [{"id":"a"},{"id":"b"},{"id":"c"},{"id":"d"},{"id":"e"}]}})J"},
      {"a slot without an id", R"J({"slots": {"left": [{"name": "x"}]}})J"},
      {"a newer schema", R"J({"schema_version": 9, "slots": {}})J"},
  };
  for (const auto& [name, text] : table) {
    SCOPED_TRACE(name);
    TempDir dir;
    ASSERT_TRUE(platform::write_file_atomic(dir.path() / kPlacementsFile, text));
    base::ManualClock clock;
    auto store = load_placement_store(dir.path(), clock);
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ((*store)->snapshot(), empty_placements());
    const auto aside = dir.path() / fmt::format("{}.damaged-{}", kPlacementsFile, clock.unix_millis());
    ASSERT_TRUE(std::filesystem::exists(aside));
    EXPECT_EQ(*platform::read_file(aside), text) << "kept as it was";
    EXPECT_FALSE(std::filesystem::exists(dir.path() / kPlacementsFile));
  }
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
