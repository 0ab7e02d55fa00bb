// The sharing service on fakes: status, layout installation, edge entry and the edge handoff.
#include "sharing/sharing_service.h"

#include <gmock/gmock.h>

#include "sharing_test_fixture.h"

namespace danvelo::sharing::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using std::chrono::milliseconds;

constexpr double kLeftStart = 12, kLeftEnd = 1068, kLeftLength = 1056;  // the left segment of 1920 x 1080

TEST_F(SharingFixture, FreshStatus) {
  const auto fresh = status();
  EXPECT_EQ(base::json::dump_compact(sharing_status_json(fresh)),
            R"({"phase":"local","active":false,"sessionId":null,"remoteDeviceId":null,"remoteName":null,"reliableEventsSent":0,)"
            R"("pointerEventsSent":0,"routeEpoch":0,"edgeArmed":false,"edgeDirection":null,"localMonitorId":null,"lastError":null,)"
            R"("layoutRevision":0,"configuredDeviceIds":[],"edgeMonitors":[],"edgeSegments":[],"unreachableSessionIds":[],"statusRevision":)" +
                std::to_string(fresh.status_revision) + "}");
}

// Answers and events alike carry the revision of their snapshot; a later snapshot has the higher one.
TEST_F(SharingFixture, EveryStatusCarriesARisingRevision) {
  const uint64_t first = status().status_revision;
  emit_sharing_status(*service_);
  uint64_t emitted = 0;
  for (const auto& [name, payload] : app_.emitter.events())
    if (name == kSharingStatusEvent) emitted = payload["statusRevision"].get<uint64_t>();
  EXPECT_GT(emitted, first);
  EXPECT_GT(status().status_revision, emitted);
}

TEST(CutSegmentsIntoShares, TwoPlacementsOverSegmentsOf1000And600) {
  std::vector<EdgeSegmentGroup> groups{{EdgeDirection::Left,
                                        {{0, 0, 0, 1000, EdgeDirection::Left}, {1, 1920, 2000, 2600, EdgeDirection::Left}}},
                                       {EdgeDirection::Right, {{0, 1919, 0, 1000, EdgeDirection::Right}}}};
  std::vector<EdgePlacement> placements{{"b", EdgeDirection::Left, 1}, {"a", EdgeDirection::Left, 0}};
  EXPECT_EQ(cut_segments_into_shares(groups, placements),
            (std::vector<EdgeSegmentView>{{EdgeDirection::Left, 0, 800, 1000, 0, 1, "b"},
                                          {EdgeDirection::Left, 0, 0, 800, 0, 0, "a"},
                                          {EdgeDirection::Left, 1920, 2000, 2600, 1, 1, "b"}}));
}

TEST_F(SharingFixture, ArmingHandsOutEpochsAndAFailureStillConsumesOne) {
  auto record = peers_[0].record;
  ASSERT_TRUE(arm_sharing_target(*service_, record));
  EXPECT_EQ(status().route_epoch, 1u);
  auto no_generation = record;
  no_generation.generation.reset();
  EXPECT_EQ(arm_sharing_target(*service_, no_generation).error(), "ERR_SHARING_NO_EPOCH");
  peers_[0].live = false;
  EXPECT_EQ(arm_sharing_target(*service_, record).error(), "ERR_SHARING_POINTER_NOT_READY");
  peers_[0].live = true;
  ASSERT_TRUE(arm_sharing_target(*service_, record));
  EXPECT_EQ(status().route_epoch, 4u);
  EXPECT_EQ(status().session_id, record.session_id);
  EXPECT_THAT(log(), HasSubstr("event=target_selected session=session- epoch=4"));
}

TEST_F(SharingFixture, LayoutInstallationRevisionsAndRepeats) {
  auto empty = install(EdgeLayout{1, {}});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->layout_revision, 1u);
  EXPECT_TRUE(empty->edge_monitors.empty());
  EXPECT_FALSE(empty->edge_armed);

  EdgeLayout two{2, {{kPeerA, EdgeDirection::Left, 0}}};
  auto placed = install(two);
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_TRUE(placed->edge_armed);
  EXPECT_EQ(placed->configured_device_ids, (std::vector<std::string>{kPeerA}));
  EXPECT_EQ(placed->edge_monitors, (std::vector<EdgeMonitorRect>{{0, 0, 1920, 1080}}));
  EXPECT_EQ(placed->edge_segments, (std::vector<EdgeSegmentView>{{EdgeDirection::Left, 0, 12, 1068, 0, 0, kPeerA}}));
  const size_t events = app_.emitter.count(kSharingStatusEvent);
  const std::string before = log();

  // The same layout again: the status, nothing stored, logged or emitted.
  ASSERT_TRUE(install(two));
  EXPECT_EQ(app_.emitter.count(kSharingStatusEvent), events);
  EXPECT_EQ(log(), before);
  two.placements[0].direction = EdgeDirection::Top;
  EXPECT_EQ(install(two).error(), "ERR_LAYOUT_REVISION_OUTDATED");
  EXPECT_EQ(install(EdgeLayout{1, {}}).error(), "ERR_LAYOUT_REVISION_OUTDATED");
  EXPECT_EQ(install(EdgeLayout{0, {}}).error(), "ERR_LAYOUT_INVALID_REVISION");

  // Displays the geometry refuses leave the old layout in place.
  desk_->with_state([](auto& s) { s.monitors = {{{0, 0, 1920, 1080}, 96, true}, {{0, 0, 1920, 1080}, 96, false}}; });
  EXPECT_EQ(install(EdgeLayout{3, {{kPeerB, EdgeDirection::Right, 0}}}).error(),
            "overlapping or mirrored displays are not supported");
  EXPECT_EQ(status().layout_revision, 2u);
  EXPECT_THAT(log(), HasSubstr("event=layout_configured revision=2 devices=1"));
}

TEST_F(SharingFixture, EntryToleranceIsSixPixels) {
  place(kPeerA, EdgeDirection::Left);
  ASSERT_TRUE(push_left(500, 6.01));
  EXPECT_TRUE(handoffs_.empty());
  ASSERT_TRUE(push_left(500, 6.0));
  ASSERT_EQ(handoffs_.size(), 1u);
  EXPECT_EQ(status().phase, SharingPhase::Remote);
}

TEST_F(SharingFixture, LeftCrossingAtThirtyPercentHandsControlToThePeer) {
  place(kPeerA, EdgeDirection::Left);
  ASSERT_TRUE(push_left(kLeftStart + 0.3 * kLeftLength));
  ASSERT_EQ(handoffs_.size(), 1u);
  EXPECT_EQ(handoffs_[0].session_id, peers_[0].record.session_id);
  EXPECT_EQ(handoffs_[0].epoch, 1u);
  EXPECT_EQ(handoffs_[0].entry_edge, 2);  // right, as the control wire codes it
  EXPECT_NEAR(handoffs_[0].position, 0.3, 1e-3);
  auto st = status();
  EXPECT_EQ(st.phase, SharingPhase::Remote);
  EXPECT_TRUE(st.active);
  EXPECT_EQ(st.route_epoch, 1u);
  EXPECT_EQ(st.edge_direction, EdgeDirection::Left);
  EXPECT_EQ(st.remote_device_id, kPeerA);
  EXPECT_EQ(capture_enables_, 1);
  EXPECT_FALSE(service_->transition_pending.load());
  EXPECT_THAT(log(), HasSubstr("event=edge_enter_requested device=kv-aaaaa direction=Left order=0"));
  EXPECT_THAT(log(), HasSubstr("event=phase_changed from=Entering to=Remote"));
}

TEST_F(SharingFixture, ASideSharedByTwoPicksThePlacementOfTheHalf) {
  ASSERT_TRUE(install(EdgeLayout{1, {{kPeerA, EdgeDirection::Left, 0}, {kPeerB, EdgeDirection::Left, 1}}}));
  ASSERT_TRUE(push_left(kLeftStart + 0.75 * kLeftLength));
  ASSERT_EQ(handoffs_.size(), 1u);
  EXPECT_EQ(handoffs_[0].session_id, peers_[1].record.session_id);
  EXPECT_NEAR(handoffs_[0].position, 0.5, 1e-3);
}

TEST_F(SharingFixture, NoEntryTowardAnOfflineDeviceOrWithAButtonHeld) {
  place(kPeerA, EdgeDirection::Left);
  peers_[0].live = false;  // B stays connected
  ASSERT_TRUE(push_left(500));
  EXPECT_TRUE(handoffs_.empty());
  EXPECT_THAT(log(), HasSubstr("event=edge_enter_blocked reason=session_not_found device=kv-aaaaa\n"));
  peers_[0].live = true;
  buttons_held_ = true;
  ASSERT_TRUE(push_left(500));
  EXPECT_TRUE(handoffs_.empty());
  EXPECT_THAT(log(), HasSubstr("event=edge_enter_blocked reason=local_input_held"));
  buttons_held_ = false;
  ASSERT_TRUE(push_left(500));
  EXPECT_EQ(handoffs_.size(), 1u);
}

TEST_F(SharingFixture, ARefusedHandoffEndsLocalWithTheLeaseReleased) {
  place(kPeerA, EdgeDirection::Left);
  handoff_answers_.push_back(base::fail("ERR_TRANSPORT_HANDOFF_TIMEOUT"));
  ASSERT_TRUE(push_left(500));
  auto st = status();
  EXPECT_EQ(st.phase, SharingPhase::Local);
  EXPECT_EQ(st.session_id, std::nullopt);
  EXPECT_FALSE(st.active);
  EXPECT_EQ(st.last_error, "ERR_TRANSPORT_HANDOFF_TIMEOUT");
  ASSERT_EQ(releases_.size(), 1u);
  EXPECT_EQ(releases_[0].epoch, 1u);
  EXPECT_FALSE(service_->transition_pending.load());
  EXPECT_THAT(log(), HasSubstr("event=route_failed target=none error=ERR_TRANSPORT_HANDOFF_TIMEOUT"));
}

// A handoff left unanswered (a link that just died) is tried once: the edge toward that session
// then refuses at once, the status names the session as unreachable, and the first word heard
// from the peer lets the next push through.
TEST_F(SharingFixture, AnUnansweredHandoffRefusesTheEdgeUntilThePeerIsHeardAgain) {
  place(kPeerA, EdgeDirection::Left);
  FakePeer& a = peers_.front();
  const base::Instant heard = desk_->clock().now();
  a.control->last_received = std::make_shared<base::PoisonableMutex<base::Instant>>(heard);
  handoff_answers_.push_back(base::fail("ERR_TRANSPORT_HANDOFF_TIMEOUT"));
  ASSERT_TRUE(push_left(500));
  ASSERT_EQ(handoffs_.size(), 1u);
  EXPECT_EQ(status().unreachable_session_ids, std::vector<std::string>{a.record.session_id});
  for (int i = 0; i < 3; ++i) {
    desk_->clock().advance(milliseconds(700));  // past the cooldown and the must-leave wait
    ASSERT_TRUE(observe_local_pointer(service_, 100, 500, -5, 0));
    ASSERT_TRUE(push_left(500));
  }
  EXPECT_EQ(handoffs_.size(), 1u) << "the edge tried the silent peer again";
  EXPECT_EQ(status().phase, SharingPhase::Local);
  EXPECT_THAT(log(), HasSubstr("event=edge_refused_until_peer_answers"));

  **a.control->last_received->lock() = desk_->clock().now();  // the peer answered something just now
  ASSERT_TRUE(push_left(500));
  EXPECT_EQ(handoffs_.size(), 2u);
  EXPECT_TRUE(status().unreachable_session_ids.empty());
}

// A peer silent for more than two heartbeat periods is refused at once, without a try: the pointer
// stays, the status names the session as unreachable; heard again, the next push goes through.
TEST_F(SharingFixture, APeerSilentForMoreThanTwoHeartbeatsIsRefusedWithoutATry) {
  place(kPeerA, EdgeDirection::Left);
  FakePeer& a = peers_.front();
  const base::Instant now = desk_->clock().now();
  a.control->last_received = std::make_shared<base::PoisonableMutex<base::Instant>>(now - kSilentPeerLimit - milliseconds(1));
  ASSERT_TRUE(push_left(500));
  EXPECT_TRUE(handoffs_.empty());
  EXPECT_EQ(status().phase, SharingPhase::Local);
  EXPECT_EQ(status().unreachable_session_ids, std::vector<std::string>{a.record.session_id});
  EXPECT_THAT(log(), HasSubstr("event=edge_enter_blocked reason=peer_silent device=kv-aaaaa"));

  **a.control->last_received->lock() = now - kSilentPeerLimit;  // heard, two periods ago
  ASSERT_TRUE(push_left(500));
  EXPECT_EQ(handoffs_.size(), 1u);
  EXPECT_TRUE(status().unreachable_session_ids.empty());
}

TEST_F(SharingFixture, AfterAForcedDisableThePointerMustLeaveTheEdgeOrWait600ms) {
  place(kPeerA, EdgeDirection::Left);
  handoff_answers_.push_back(base::fail("ERR_TRANSPORT_HANDOFF_TIMEOUT"));
  ASSERT_TRUE(push_left(500));
  ASSERT_EQ(handoffs_.size(), 1u);
  desk_->clock().advance(milliseconds(400));  // cooldown over, still held against the edge
  ASSERT_TRUE(push_left(500));
  EXPECT_EQ(handoffs_.size(), 1u);
  desk_->clock().advance(milliseconds(201));
  ASSERT_TRUE(push_left(500));
  EXPECT_EQ(handoffs_.size(), 2u);
}

TEST_F(SharingFixture, LeavingTheEdgeAfterTheCooldownAllowsReentry) {
  place(kPeerA, EdgeDirection::Left);
  handoff_answers_.push_back(base::fail("ERR_TRANSPORT_HANDOFF_TIMEOUT"));
  ASSERT_TRUE(push_left(500));
  desk_->clock().advance(milliseconds(300));
  ASSERT_TRUE(observe_local_pointer(service_, 100, 500, -5, 0));  // off the edge: must-leave cleared
  ASSERT_TRUE(push_left(500));
  EXPECT_EQ(handoffs_.size(), 1u);  // still inside the 350 ms cooldown
  desk_->clock().advance(milliseconds(60));
  ASSERT_TRUE(push_left(500));
  EXPECT_EQ(handoffs_.size(), 2u);
}

TEST_F(SharingFixture, ThePointerMayDriftTwelvePixelsPastTheSegmentWhileThePeerAnswers) {
  for (auto [y, error] : {std::pair<int32_t, const char*>{static_cast<int32_t>(kLeftEnd) + 12, nullptr},
                          {static_cast<int32_t>(kLeftEnd) + 13, "ERR_HANDOFF_LEFT_EDGE"}}) {
    SCOPED_TRACE(y);
    TearDown();
    SetUp();
    place(kPeerA, EdgeDirection::Left);
    during_handoff_ = [this, y = y] { set_cursor(0, y); };
    ASSERT_TRUE(push_left(1000));
    EXPECT_EQ(status().phase, error ? SharingPhase::Local : SharingPhase::Remote);
    EXPECT_EQ(status().last_error, error ? std::optional<std::string>(error) : std::nullopt);
  }
}

TEST_F(SharingFixture, ChangesWhileThePeerAnswersCancelTheHandoff) {
  struct Case {
    std::function<void(SharingFixture&)> change;
    const char* error;
  } cases[] = {
      {[](SharingFixture& f) { f.service_->control_request_generation.fetch_add(1); }, "ERR_HANDOFF_CANCELLED"},
      {[](SharingFixture& f) { f.buttons_held_ = true; }, "ERR_HANDOFF_KEYS_PRESSED"},
      {[](SharingFixture& f) { f.desk_->with_state([](auto& s) { s.monitors[0].rect = {0, 0, 1280, 1024}; }); },
       "ERR_HANDOFF_DISPLAY_CHANGED"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.error);
    TearDown();
    SetUp();
    place(kPeerA, EdgeDirection::Left);
    during_handoff_ = [this, &c] { c.change(*this); };
    ASSERT_TRUE(push_left(500));
    auto st = status();
    EXPECT_EQ(st.phase, SharingPhase::Local);
    EXPECT_EQ(st.last_error, c.error);
    EXPECT_EQ(st.session_id, std::nullopt);
    EXPECT_EQ(releases_.size(), 1u);
    EXPECT_FALSE(capture_remote_);
  }
}

TEST_F(SharingFixture, ALayoutChangedBeforeTheTaskRanFailsEarlyAndCoolsDown) {
  place(kPeerA, EdgeDirection::Left);
  {
    auto held = service_->control_command_lock.try_lock();
    ASSERT_TRUE(held);
    set_cursor(0, 500);
    ASSERT_TRUE(observe_local_pointer(service_, 0, 500, -5, 0));
    (*service_->layout.lock())->revision = 7;
  }
  run();
  EXPECT_TRUE(handoffs_.empty());
  EXPECT_EQ(status().last_error, "ERR_HANDOFF_LAYOUT_CHANGED");
  EXPECT_EQ(service_->route_epoch_counter.load(), 0u);
  ASSERT_TRUE(push_left(500));
  EXPECT_TRUE(handoffs_.empty());  // 200 ms cooldown
  desk_->clock().advance(milliseconds(201));
  ASSERT_TRUE(push_left(500));
  EXPECT_EQ(handoffs_.size(), 1u);
}

TEST_F(SharingFixture, APeerThatCannotInjectIsRefusedBeforeArming) {
  place(kPeerA, EdgeDirection::Left);
  peers_[0].record.remote_runtime = transport::RemoteRuntime{"linux", "x86_64", true, false};
  ASSERT_TRUE(push_left(500));
  EXPECT_TRUE(handoffs_.empty());
  EXPECT_EQ(status().last_error, "ERR_PERMISSION_REMOTE_INJECTION");
  EXPECT_EQ(service_->route_epoch_counter.load(), 0u);
  peers_[0].lease_ready = false;
  peers_[0].record.remote_runtime.reset();  // no summary passes
  desk_->clock().advance(milliseconds(201));
  ASSERT_TRUE(push_left(500));
  EXPECT_EQ(status().last_error, "ERR_SHARING_UNSUPPORTED_EDGE_HANDOFF");
}

TEST_F(SharingFixture, ALayoutWithoutTheControlledPeerEndsControl) {
  place(kPeerA, EdgeDirection::Left);
  ASSERT_TRUE(push_left(500));
  ASSERT_EQ(status().phase, SharingPhase::Remote);
  auto st = install(EdgeLayout{2, {}});
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->phase, SharingPhase::Local);
  EXPECT_EQ(st->session_id, std::nullopt);
  EXPECT_EQ(releases_.size(), 1u);
  EXPECT_FALSE(service_->transition_pending.load());
}

TEST_F(SharingFixture, ADisplayChangeEndsControlOnlyWhileRemote) {
  place(kPeerA, EdgeDirection::Left);
  desk_->with_state([](auto& s) { s.monitors[0].rect = {0, 0, 1280, 1024}; });
  on_topology_changed(service_);
  run();
  EXPECT_EQ(status().edge_monitors, (std::vector<EdgeMonitorRect>{{0, 0, 1280, 1024}}));
  EXPECT_EQ(status().last_error, std::nullopt);
  ASSERT_TRUE(push_left(500));
  ASSERT_EQ(status().phase, SharingPhase::Remote);
  desk_->with_state([](auto& s) { s.monitors[0].rect = {0, 0, 1920, 1080}; });
  on_topology_changed(service_);
  run();
  EXPECT_EQ(status().phase, SharingPhase::Local);
  EXPECT_EQ(status().last_error, "ERR_SHARING_TOPOLOGY_CHANGED");
}

}  // namespace
}  // namespace danvelo::sharing::testing
