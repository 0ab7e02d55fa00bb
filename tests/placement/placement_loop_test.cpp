// The placement loop on the manual clock: it sleeps until the next dial is due and dials then,
// and a change of what it reads (an announcement, the store, the sessions, the trusted devices)
// wakes it at once. The transport has no endpoint, so every dial is refused and counts as an
// attempt that ended.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "control/control_clock.h"
#include "discovery/discovery_service.h"
#include "identity/device_id.h"
#include "net/mdns/memory_bus.h"
#include "placement/placement_service.h"
#include "transport/transport_fixture.h"
#include "transport/transport_status.h"

namespace danvelo::placement {
namespace {

using namespace std::chrono_literals;
using transport::TransportSessionState;

template <class Pred>
bool eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + 20s;  // a hang guard only
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class PlacementLoop : public transport::testing::TransportFixture {
 public:
  void SetUp() override {
    TransportFixture::SetUp();
    key_.fill(7);
    b_device_ = identity::derive_device_id(key_).device_id;
    ASSERT_TRUE(pairing::save_trusted_device(*store_, key_, "Bravo", transport::testing::kNow));

    // This computer's discovery on an in-memory network, where B's announcements are delivered.
    auto responder = bus_->add_host({ip("10.213.0.11")});
    discovery::DiscoveryEnvironment env;
    env.create_responder = [responder](const net::mdns::ResponderOptions&) -> base::Result<std::shared_ptr<net::mdns::Responder>> {
      return responder;
    };
    env.interface_addresses = []() -> base::Result<std::vector<asio::ip::address>> {
      return std::vector<asio::ip::address>{ip("10.213.0.11")};
    };
    discovery_ = discovery::start_discovery("Alpha", "kv-" + std::string(64, 'a'), "987654321", true, nullptr, env);
    ASSERT_TRUE(discovery_->started());

    auto placements = load_placement_store(dir_.path());
    ASSERT_TRUE(placements);
    PlacedComputer b{"b", "Bravo", "linux", b_device_, kBDiscovery};
    auto placed = (*placements)->update([&](Placements& p) {
      p.slots[sharing::EdgeDirection::Right] = {b};
      return true;
    });
    ASSERT_TRUE(placed) << placed.error();
    loop_ = std::make_shared<PlacementService>();
    loop_->executor = rt_.executor();
    loop_->store = *placements;
    loop_->transport = service_;
    loop_->discovery = discovery_;
    loop_->clock = clock_;
  }
  void TearDown() override {
    if (loop_) stop_placement_service(*loop_);
    if (discovery_) discovery_->shutdown();
    TransportFixture::TearDown();
  }

  // B announced at these addresses.
  void announce(std::vector<asio::ip::address> addresses) {
    auto info = discovery::build_service_info(kBDiscovery, "Bravo", b_device_, "123456789", true, true);
    ASSERT_TRUE(info);
    net::mdns::ResolvedService s;
    s.full_name = info->full_name();
    s.host_name = info->host_name;
    s.port = info->port;
    s.addresses = std::move(addresses);
    for (const auto& [k, v] : info->txt) s.txt.push_back({k, v});
    const size_t before = discovery_->scan_lan_body().devices.size();
    const auto wanted = s.addresses.size();
    bus_->deliver_resolved(discovery::kServiceType, s);
    ASSERT_TRUE(eventually([&] {
      auto devices = discovery_->scan_lan_body().devices;
      return devices.size() >= std::max<size_t>(before, 1) && !devices.empty() && devices[0].addresses.size() >= wanted;
    }));
  }
  size_t dials() { return count(log(), "event=reconnect_dial device="); }
  // Waits until `n` dials were made and the loop sleeps until `due` (none: on nothing but a change).
  void expect_dials_then_sleep(size_t n, std::optional<base::Instant> due) {
    ASSERT_TRUE(eventually([&] { return dials() >= n; })) << log();
    if (due) {
      ASSERT_TRUE(eventually([&] { return clock_->sleepers_until(*due) == 1; })) << "no sleep until the due dial\n" << log();
    }
    EXPECT_EQ(dials(), n) << log();
  }
  void set_session(TransportSessionState state) {
    auto& r = put("s1", state, transport::testing::kNow, b_device_);
    r.discovery_id = kBDiscovery;
    transport::publish_transport_status(*service_);
  }

  static constexpr const char* kBDiscovery = "disc-22222222222222222222222222222222";
  std::shared_ptr<net::mdns::MemoryBus> bus_ = net::mdns::MemoryBus::create();
  std::shared_ptr<discovery::DiscoveryService> discovery_;
  std::shared_ptr<control::ManualControlClock> clock_ = std::make_shared<control::ManualControlClock>();
  pairing::PublicKeyBytes key_{};
  std::string b_device_;
  PlacementServiceHandle loop_;
};

TEST_F(PlacementLoop, SleepsUntilTheNextDialAndWakesOnEachChange) {
  announce({ip("10.213.0.12")});
  const base::Instant t0 = clock_->now();
  start_placement_service(loop_);
  // Dialled at once; refused, so the next one is due after the first backoff step.
  ASSERT_NO_FATAL_FAILURE(expect_dials_then_sleep(1, t0 + 1s));
  clock_->advance(1s);
  ASSERT_NO_FATAL_FAILURE(expect_dials_then_sleep(2, t0 + 3s));
  clock_->advance(2s);
  ASSERT_NO_FATAL_FAILURE(expect_dials_then_sleep(3, t0 + 7s));
  EXPECT_EQ(count(log(), "failures=2"), 1u) << log();

  // B announced at a new address: dialled at once, 4 s before its backoff ends.
  announce({ip("10.213.0.12"), ip("10.213.0.13")});
  ASSERT_NO_FATAL_FAILURE(expect_dials_then_sleep(4, std::nullopt));

  // Flash Connect (a change the store's owner makes): at once.
  connect_now(*loop_, {b_device_});
  ASSERT_NO_FATAL_FAILURE(expect_dials_then_sleep(5, std::nullopt));

  // A session with B authenticates (the backoff is reset) and breaks: dialled at once.
  set_session(TransportSessionState::Authenticated);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(loop_->mutex);
    return loop_->rule.failures(b_device_) == 0;
  }));
  set_session(TransportSessionState::Failed);
  ASSERT_NO_FATAL_FAILURE(expect_dials_then_sleep(6, clock_->now() + 1s));
  EXPECT_EQ(count(log(), "failures=0"), 2u) << log();

  // B no longer trusted: nothing is dialled, whatever the time; trusted again: at once.
  ASSERT_TRUE(pairing::remove_trusted_device(*store_, b_device_));
  // The loop has stepped with B untrusted once B's record is gone (its failures back to none); only
  // then is no sleep on the clock more than the moment between a wake-up and the next step.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(loop_->mutex);
    return loop_->rule.failures(b_device_) == 0;
  }));
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 0; })) << "still waiting to dial an untrusted computer";
  clock_->advance(60s);
  ASSERT_TRUE(pairing::save_trusted_device(*store_, key_, "Bravo", transport::testing::kNow));
  ASSERT_NO_FATAL_FAILURE(expect_dials_then_sleep(7, clock_->now() + 1s));

  // The stop ends the loop at once.
  std::weak_ptr<PlacementService> held = loop_;
  stop_placement_service(*loop_);
  loop_.reset();
  EXPECT_TRUE(eventually([&] { return held.expired(); })) << "the loop did not end";
}

// This computer is controlled by B: at each crossing B is stored at the side its pointer came in
// through, its one card moved there, over a session dialled from either side. B placed on the
// right, then its pointer comes in from the left, goes back, and (B's own layout changed) comes in
// from the top.
TEST_F(PlacementLoop, EachCrossingStoresTheControllerAtTheSideItEnteredThrough) {
  std::atomic<uint8_t> edge{0};  // the live session's entry edge: 0 none, 1 left .. 4 bottom
  hooks_.controller_edge_code = [&](control::ControlSession&) { return edge.load(); };
  make_service(store_);
  loop_->transport = service_;
  auto& r = put("s1", TransportSessionState::Authenticated, transport::testing::kNow, b_device_);  // dialled by this side
  r.discovery_id = kBDiscovery;
  auto h = transport::testing::fake_handles();
  h.control = transport::testing::stand_in<control::ControlSession>();
  put_live("s1", h);
  start_placement_service(loop_);

  // Where B's cards are, side by side.
  auto sides_of_b = [&] {
    std::vector<sharing::EdgeDirection> out;
    for (const auto& [side, list] : loop_->store->snapshot().slots)
      for (const auto& c : list)
        if (c.device_id == b_device_) out.push_back(side);
    return out;
  };
  using enum sharing::EdgeDirection;
  struct Step {
    uint8_t edge;
    std::vector<sharing::EdgeDirection> want;
  };
  const Step steps[] = {{1, {Left}}, {0, {Left}}, {3, {Top}}, {0, {Top}}, {1, {Left}}};
  for (const auto& step : steps) {
    edge = step.edge;
    transport::publish_transport_status(*service_);
    EXPECT_TRUE(eventually([&] { return sides_of_b() == step.want; })) << "entry edge " << int(step.edge) << "\n" << log();
  }
  // Each store is logged after it is made.
  EXPECT_TRUE(eventually([&] { return count(log(), "event=controller_kept_on_side") == 3u; })) << log();
}

}  // namespace
}  // namespace danvelo::placement
