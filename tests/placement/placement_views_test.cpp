// What the reconnection rule is told of each placed computer, from the sessions, the trusted
// devices, the disconnects and the announcements.
#include <gtest/gtest.h>

#include <tuple>

#include "base/async_pool.h"
#include "placement/placement_service.h"
#include "support/own_mounts.h"
#include "support/temp_dir.h"

namespace danvelo::placement {
namespace {

using transport::SessionCloseReason;
using transport::TransportDirection;
using transport::TransportSession;
using transport::TransportSessionState;

TransportSession session(std::string id, TransportDirection d, TransportSessionState st, std::optional<std::string> device,
                         std::optional<std::string> discovery, uint64_t created, std::optional<SessionCloseReason> reason = {},
                         std::optional<std::string> error = {}) {
  TransportSession s;
  s.session_id = std::move(id);
  s.direction = d;
  s.state = st;
  s.remote_device_id = std::move(device);
  s.discovery_id = std::move(discovery);
  s.created_at_millis = created;
  s.close_reason = reason;
  s.error = std::move(error);
  return s;
}

TEST(PlacementViews, EachPlacedComputerAsTheRuleSeesIt) {
  auto placed = read_placements(*base::json::parse_strict(
      R"J({"slots": {"left": [{"id": "b", "deviceId": "dev-b"}], "right": [{"id": "c", "deviceId": "dev-c", "discoveryId": "disc-c"}]}})J"));
  ASSERT_TRUE(placed);
  discovery::DiscoveredDevice b_announced;
  b_announced.id = "disc-b";
  b_announced.device_id = "dev-b";
  b_announced.addresses = {"10.0.0.2:24817"};
  const std::vector<discovery::DiscoveredDevice> announced{b_announced};
  using S = TransportSessionState;
  using D = TransportDirection;
  struct Case {
    const char* name;
    std::vector<TransportSession> sessions;
    std::vector<std::string> disconnected;
    std::vector<std::string> trusted;
    bool wanted, authenticated, running, permanent;
  };
  const std::vector<Case> table{
      {"nothing yet", {}, {}, {"dev-b", "dev-c"}, true, false, false, false},
      {"controlled by it", {session("s1", D::Incoming, S::Authenticated, "dev-b", {}, 1)}, {}, {"dev-b"}, true, true, false, false},
      {"a dial under way, device not proven yet", {session("s1", D::Outgoing, S::Connecting, {}, "disc-b", 1)}, {}, {"dev-b"}, true, false, true, false},
      {"the other side disconnected on purpose",
       {session("s1", D::Outgoing, S::Closed, "dev-b", "disc-b", 1, SessionCloseReason::RemoteUserDisconnect)}, {}, {"dev-b"}, true, false, false, true},
      {"a later session ended by the network counts, not the older one",
       {session("s1", D::Outgoing, S::Closed, "dev-b", "disc-b", 1, SessionCloseReason::RemoteUserDisconnect),
        session("s2", D::Outgoing, S::Failed, "dev-b", "disc-b", 2, SessionCloseReason::TransportError, "ERR_TRANSPORT_CONNECT: timeout")},
       {}, {"dev-b"}, true, false, false, false},
      {"a dial cancelled because another session served it is no disconnect",
       {session("s1", D::Outgoing, S::Closed, "dev-b", "disc-b", 1, SessionCloseReason::UserDisconnect)}, {}, {"dev-b"}, true, false, false, false},
      {"refused as untrusted", {session("s1", D::Outgoing, S::Failed, {}, "disc-b", 1, {}, "ERR_TRANSPORT_UNTRUSTED_DEVICE: 对端身份不在可信设备库")},
       {}, {"dev-b"}, true, false, false, true},
      {"disconnected by the user", {}, {"dev-b"}, {"dev-b"}, false, false, false, false},
      {"no longer paired", {}, {}, {"dev-c"}, false, false, false, false},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    Placements p = *placed;
    for (const auto& d : c.disconnected) p.disconnected.insert(d);
    const auto views = reconnect_views(p, c.trusted, c.sessions, announced);
    ASSERT_EQ(views.size(), 2u);
    const auto& b = views[0].device_id == "dev-b" ? views[0] : views[1];
    EXPECT_EQ(b.wanted, c.wanted);
    EXPECT_EQ(b.authenticated, c.authenticated);
    EXPECT_EQ(b.attempt_running, c.running);
    EXPECT_EQ(b.permanent_failure, c.permanent);
    EXPECT_EQ(b.announced, std::vector<std::string>{"10.0.0.2:24817"});
    const auto& other = views[0].device_id == "dev-c" ? views[0] : views[1];
    EXPECT_TRUE(other.announced.empty()) << "dev-c is not announced";
  }
}

// Every entry naming B's device id adds its addresses, the one B was placed with first, and none
// decides which device B is: a dial under way to any of them is B's attempt, and so is a dial the
// rule started that is not proven yet. Where B proved itself, kept with its places, comes first.
TEST(PlacementViews, EveryAnnouncementOfTheDeviceIdAddsCandidates) {
  discovery::DiscoveredDevice copy, own;
  copy.id = "disc-a-copy";
  copy.device_id = "dev-b";
  copy.addresses = {"10.0.0.66:24816"};
  own.id = "disc-b";
  own.device_id = "dev-b";
  own.addresses = {"10.0.0.2:24816"};
  const std::vector<discovery::DiscoveredDevice> announced{copy, own};
  using D = TransportDirection;
  using S = TransportSessionState;
  ReconnectMemory memory;
  struct Case {
    const char* placed_with;
    std::vector<TransportSession> sessions;
    std::vector<std::string> announced;
    bool running;
  };
  const std::vector<Case> table{
      {"disc-b", {session("s1", D::Outgoing, S::Connecting, {}, "disc-b", 1)}, {"10.0.0.2:24816", "10.0.0.66:24816"}, true},
      {"", {session("s1", D::Outgoing, S::Connecting, {}, "disc-b", 1)}, {"10.0.0.66:24816", "10.0.0.2:24816"}, true},
      {"", {session("s1", D::Outgoing, S::Connecting, {}, "disc-other", 1)}, {"10.0.0.66:24816", "10.0.0.2:24816"}, false},
      {"", {session("s9", D::Outgoing, S::Connecting, {}, "disc-old", 1)}, {"10.0.0.66:24816", "10.0.0.2:24816"}, true},
  };
  memory.dialled["s9"] = "dev-b";
  for (const auto& c : table) {
    SCOPED_TRACE(std::string(c.placed_with) + " " + c.sessions[0].session_id);
    auto placed = read_placements(*base::json::parse_strict(
        std::string(R"J({"slots": {"left": [{"id": "b", "deviceId": "dev-b")J") +
        (*c.placed_with ? std::string(R"J(, "discoveryId": ")J") + c.placed_with + "\"" : std::string()) + "}]}}"));
    ASSERT_TRUE(placed);
    ASSERT_TRUE(note_proven_address(*placed, "DEV-B", proven_form("10.0.0.2:40001")));  // an incoming session's source port
    ASSERT_TRUE(note_proven_address(*placed, "dev-b", proven_form("10.0.0.5:24816")));
    const auto views = reconnect_views(*placed, {"dev-b"}, c.sessions, announced, memory);
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].announced, c.announced);
    EXPECT_EQ(views[0].proven, (std::vector<std::string>{"10.0.0.5:24816", "10.0.0.2:24816"}));
    EXPECT_EQ(views[0].attempt_running, c.running);
  }
}

// A source the endpoint heard (a datagram no connection took) is B when it is the IP of one of
// B's proven or announced addresses, whatever the port it came from.
TEST(PlacementViews, ASourceHeardIsTheComputerWhoseAddressItIs) {
  discovery::DiscoveredDevice own;
  own.id = "disc-b";
  own.device_id = "dev-b";
  own.addresses = {"10.0.0.9:24816"};
  auto placed = read_placements(*base::json::parse_strict(R"J({"slots": {"left": [{"id": "b", "deviceId": "dev-b"}]}})J"));
  ASSERT_TRUE(placed);
  ASSERT_TRUE(note_proven_address(*placed, "dev-b", proven_form("10.0.0.5:40001")));
  const std::vector<std::pair<std::vector<std::string>, bool>> table{
      {{}, false}, {{"10.0.0.5"}, true}, {{"10.0.0.9"}, true}, {{"10.0.0.7", "10.0.0.50"}, false}, {{"10.0.0.7", "10.0.0.5"}, true}};
  for (const auto& [heard, expected] : table) {
    SCOPED_TRACE(::testing::PrintToString(heard));
    ReconnectMemory memory;
    memory.heard = heard;
    const auto views = reconnect_views(*placed, {"dev-b"}, {}, {own}, memory);
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].heard, expected);
  }
}

// What a page of the previous version kept is taken once, only into a store that places
// nothing yet, and the once holds across a restart; the user's disconnects are kept.
TEST(PlacementImport, APagesStoredLayoutIsTakenOnce) {
  ::danvelo::testing::TempDir dir;
  base::Runtime rt{1};
  auto page_form = [](const char* text) { return *read_placements(*base::json::parse_strict(text)); };
  const auto from_page = page_form(R"J({"slots": {"left": [{"id": "b", "deviceId": "dev-b"}]}, "disconnected": ["dev-c"]})J");
  const auto second_page = page_form(R"J({"slots": {"top": [{"id": "x", "deviceId": "dev-x"}]}})J");
  auto service_on = [&] {
    auto s = std::make_shared<PlacementService>();
    s->executor = rt.executor();
    s->store = *load_placement_store(dir.path());
    return s;
  };
  auto s = service_on();
  auto taken = rt.block_on(import_page_placements(s, from_page));
  ASSERT_TRUE(taken && *taken);
  EXPECT_TRUE(is_placed(s->store->snapshot(), "dev-b"));
  EXPECT_TRUE(is_disconnected(s->store->snapshot(), "dev-c"));
  auto again = rt.block_on(import_page_placements(s, second_page));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  s = service_on();  // a restart
  auto after_restart = rt.block_on(import_page_placements(s, second_page));
  ASSERT_TRUE(after_restart);
  EXPECT_FALSE(*after_restart);
  EXPECT_TRUE(is_placed(s->store->snapshot(), "dev-b"));
  EXPECT_FALSE(is_placed(s->store->snapshot(), "dev-x"));

  // A store that places computers already (placed through the core) keeps them; the page's go.
  ::danvelo::testing::TempDir other;
  auto placed = std::make_shared<PlacementService>();
  placed->executor = rt.executor();
  placed->store = *load_placement_store(other.path());
  ASSERT_TRUE(rt.block_on(save_placements(placed, second_page)));
  auto over = rt.block_on(import_page_placements(placed, from_page));
  ASSERT_TRUE(over);
  EXPECT_FALSE(*over) << "the core's places stay";
  EXPECT_TRUE(is_placed(placed->store->snapshot(), "dev-x"));
  EXPECT_FALSE(is_placed(placed->store->snapshot(), "dev-b"));
  EXPECT_TRUE(is_disconnected(placed->store->snapshot(), "dev-c")) << "the page's disconnects are kept";
}

// The service runs on a folder that takes nothing (read-only, a folder in the way of the file):
// it starts with nothing placed and says so; a layout is refused with the system's error; the
// user's Disconnect holds for the run (the rule no longer wants the computer) and says it is not
// kept across a restart.
TEST(PlacementDisconnect, HoldsForTheRunOnAFolderThatTakesNothing) {
  ::danvelo::testing::TempDir dir;
  std::filesystem::create_directory(dir.path() / kPlacementsFile);
  const int rc = ::danvelo::testing::run_with_own_mounts([&] {
    ::danvelo::testing::make_read_only(dir.path());
    base::Runtime rt{1};
    auto s = std::make_shared<PlacementService>();
    s->executor = rt.executor();
    s->store = *load_placement_store(dir.path());
    ASSERT_TRUE(s->store->problem());
    EXPECT_EQ(s->store->problem()->kind, "unreadable");
    EXPECT_TRUE(s->store->problem()->kept_as.empty()) << "left where it is";
    EXPECT_EQ(store_json(*s->store)["problem"]["detail"], "a folder is in the way");

    const auto layout = *read_placements(*base::json::parse_strict(R"J({"slots": {"left": [{"id": "b", "deviceId": "dev-b"}]}})J"));
    auto saved = rt.block_on(save_placements(s, layout));
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("ERR_PLACEMENTS_NOT_SAVED")) << saved.error();
    EXPECT_FALSE(is_placed(s->store->snapshot(), "dev-b")) << "the page is answered with what the core holds";

    // A placed computer (as a stand-in for one placed before the folder froze) is disconnected.
    (void)s->store->hold([&](Placements& p) {
      p.slots = layout.slots;
      return true;
    });
    ASSERT_TRUE(reconnect_views(s->store->snapshot(), {"dev-b"}, {}, {}).at(0).wanted);
    const std::string not_kept = begin_deliberate_disconnect(*s, "t1", {"dev-b", "disc-b"});
    EXPECT_TRUE(not_kept.starts_with("ERR_PLACEMENTS_NOT_SAVED")) << not_kept;
    EXPECT_FALSE(reconnect_views(s->store->snapshot(), {"dev-b"}, {}, {}).at(0).wanted) << "nobody dials it for the run";
    EXPECT_EQ(store_json(*s->store)["notKept"], not_kept);
  });
  if (rc == ::danvelo::testing::kNoOwnMounts) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(rc, 0);
}

// The service notes where a placed device proved itself; a page's save (which never holds the
// addresses) keeps them, and an address already first is not written again.
TEST(PlacementProvenAddresses, NotedThroughTheServiceAndKeptOverAPagesSave) {
  ::danvelo::testing::TempDir dir;
  base::Runtime rt{1};
  auto s = std::make_shared<PlacementService>();
  s->executor = rt.executor();
  s->store = *load_placement_store(dir.path());
  const auto layout = *read_placements(*base::json::parse_strict(R"J({"slots": {"left": [{"id": "b", "deviceId": "dev-b"}]}})J"));
  ASSERT_TRUE(rt.block_on(save_placements(s, layout)));
  auto noted = note_proven_address(*s, "dev-b", "10.0.0.2:24816");
  ASSERT_TRUE(noted && *noted);
  ASSERT_TRUE(note_proven_address(*s, "dev-b", "10.0.0.3:24816"));
  EXPECT_EQ(proven_addresses(*s, "dev-b"), (std::vector<std::string>{"10.0.0.3:24816", "10.0.0.2:24816"}));

  const auto moved = *read_placements(*base::json::parse_strict(R"J({"slots": {"right": [{"id": "b", "deviceId": "dev-b"}]}})J"));
  ASSERT_TRUE(rt.block_on(save_placements(s, moved)));
  EXPECT_EQ(proven_addresses(*s, "dev-b"), (std::vector<std::string>{"10.0.0.3:24816", "10.0.0.2:24816"}));

  std::filesystem::remove(dir.path() / kPlacementsFile);
  auto again = note_proven_address(*s, "dev-b", "10.0.0.3:24816");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kPlacementsFile)) << "nothing changed, nothing written";
  ASSERT_TRUE(note_proven_address(*s, "dev-b", "10.0.0.2:24816"));
  auto restarted = *load_placement_store(dir.path());
  EXPECT_EQ(proven_addresses_of(restarted->snapshot(), "dev-b"), (std::vector<std::string>{"10.0.0.2:24816", "10.0.0.3:24816"}));
}

}  // namespace
}  // namespace danvelo::placement
